/*
 * Pins the exact JSON text written for numbers, strings and the records built from them. Most
 * checks compare a whole serialized record, so the order of keys, the spacing and the nulls count
 * as much as the values. The records rely on the number and string forms tested first: a NaN in a
 * record, for instance, comes out as the same null as a bare one. Changing a key or a default
 * therefore means changing the expected text here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/download_task.hpp"
#include "models/tool_state.hpp"
#include "models/video_info.hpp"
#include "utils/json_writer.hpp"

using namespace pelmo;

TEST(JsonNumber, FormsTable) {
    // Whole numbers keep ".0". The cases on either side of the limits show where exponents begin:
    // 1e15 is written out but 1e16 is not, and 0.00001 is written out but 0.000001 becomes "1e-6".
    // Positive exponents carry a plus sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0, "100.0"},   {0.0, "0.0"},         {212.0, "212.0"},  {12.5, "12.5"},       {37.4, "37.4"},
        {-3.0, "-3.0"},     {1e16, "1e+16"},      {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"}, {123456.789, "123456.789"}, {0.1, "0.1"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {2.5e16, "2.5e+16"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::number(c.value), c.text) << c.value;
    // JSON has no way to write NaN or infinity, so both become null.
    EXPECT_EQ(json::number(std::nan("")), "null");
    EXPECT_EQ(json::number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, Escapes) {
    EXPECT_EQ(json::quote("a\"b\\c\nd"), R"("a\"b\\c\nd")");
    EXPECT_EQ(json::quote("\b\f\r\t/"), R"("\b\f\r\t/")");
    EXPECT_EQ(json::quote(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
    EXPECT_EQ(json::quote("Tải video Việt"), "\"Tải video Việt\"");
    EXPECT_EQ(json::quote(""), "\"\"");
}

namespace {
models::VideoInfo sample_video() {
    // Values go by position, in the order in which the keys are serialized. The quote in the title
    // and the accent in the channel carry the escaping rules into the record tests.
    return {"abc", "Title \"q\"", "https://i/t.jpg", std::nullopt, "Kênh", "https://v/abc"};
}
}  // namespace

TEST(Records, VideoInfoCompactFormKeepsEveryKey) {
    auto video = sample_video();
    EXPECT_EQ(video.serialize(),
              R"({"id":"abc","title":"Title \"q\"","thumbnail":"https://i/t.jpg","duration":null,"channel":"Kênh","webpage_url":"https://v/abc"})");
    video.duration = 212;
    EXPECT_NE(video.serialize().find(R"("duration":212.0,)"), std::string::npos);
    // NaN gives the same text as a missing duration, so the output does not tell the two apart.
    video.duration = std::nan("");
    EXPECT_NE(video.serialize().find(R"("duration":null,)"), std::string::npos);
}

TEST(Records, QueueItemWritesNullsInPlace) {
    models::QueueItem item;
    item.id = "00000000-0000-4000-8000-000000000000";
    item.video = sample_video();
    item.format = "mp4";
    item.quality = "best";
    item.added_at = 1700000000123;
    // Status, progress and the fields after them were not set and show their defaults. The time is
    // an integer and has no ".0", whereas the progress is a double and does. The video is embedded
    // exactly as it serializes alone.
    EXPECT_EQ(item.serialize(),
              R"({"id":"00000000-0000-4000-8000-000000000000","video":)" + item.video.serialize() +
                  R"(,"format":"mp4","quality":"best","status":"waiting","added_at":1700000000123,"progress":0.0,"speed":null,"eta":null,"stage":"","output_path":null,"error_message":null})");
    item.status = models::QueueStatus::canceled;
    item.progress = std::nan("");
    const auto text = item.serialize();
    EXPECT_NE(text.find(R"("status":"canceled")"), std::string::npos);
    EXPECT_NE(text.find(R"("progress":null)"), std::string::npos);
}

TEST(Records, ProgressEventAndStatusNames) {
    models::ProgressEvent event{"t1", "downloading", std::nan(""), "1.0MiB/s", std::nullopt, std::nullopt};
    EXPECT_EQ(event.serialize(),
              R"({"task_id":"t1","stage":"downloading","percent":null,"speed":"1.0MiB/s","eta":null,"message":null})");
    const char* names[] = {"waiting", "downloading", "merging", "converting", "done", "error", "canceled"};
    // The names are matched to the numeric values 0 to 6, so reordering the statuses breaks this
    // even if the names stay.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(models::queue_status_name(static_cast<models::QueueStatus>(i)), names[i]);
}

TEST(Records, ToolStatusPrettyForm) {
    models::ToolStatus status;
    status.platform = "linux";
    status.yt_dlp_version = "2023.03.04";
    status.yt_dlp_ready = true;
    // An error set to empty text is written as "", while the untouched yt_dlp_error is null.
    status.ffmpeg_error = "";
    EXPECT_EQ(status.serialize(json::Style::pretty),
              "{\n"
              "  \"platform\": \"linux\",\n"
              "  \"yt_dlp_version\": \"2023.03.04\",\n"
              "  \"yt_dlp_ready\": true,\n"
              "  \"yt_dlp_path\": \"\",\n"
              "  \"yt_dlp_error\": null,\n"
              "  \"ffmpeg_version\": null,\n"
              "  \"ffmpeg_ready\": false,\n"
              "  \"ffmpeg_path\": \"\",\n"
              "  \"ffmpeg_error\": \"\",\n"
              "  \"tools_dir\": \"\"\n"
              "}");
}
