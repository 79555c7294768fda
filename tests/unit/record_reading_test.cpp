/*
 * Feeds JSON text to the readers of two records and checks either the record they give or the
 * exact error text. Value::parse makes a value, deserialize() turns it into a record or an error,
 * and serialize() shows what was kept and in which order. The tables of bad input compare messages
 * word for word, so a change of wording, quoting or count fails here.
 */
#include <gtest/gtest.h>

#include "models/app_settings.hpp"
#include "models/video_info.hpp"

using namespace pelmo;
using json::Value;

namespace {
// Folds both outcomes into one string, so a bad input that gets accepted shows up as "ok" against
// the expected message, and error() is read just when there is an error.
std::string video_error(const char* text) {
    auto read = models::VideoInfo::deserialize(Value::parse(text));
    return read ? "ok" : read.error();
}
}  // namespace

TEST(VideoInfoReading, AcceptedForms) {
    auto read = models::VideoInfo::deserialize(Value::parse(
        R"({"note":{"x":[1]},"id":"a","title":"T","thumbnail":"","channel":"C","webpage_url":"u"})"));
    ASSERT_TRUE(read);
    // A missing duration is no error: it reads as empty and is written back as null. The unknown
    // `note`, nested value and all, is dropped.
    EXPECT_FALSE(read->duration);
    EXPECT_EQ(read->serialize(), R"({"id":"a","title":"T","thumbnail":"","duration":null,"channel":"C","webpage_url":"u"})");

    // An array is read by position, in the order serialize() writes the fields: index 3 is the
    // duration. The integer -12 becomes -12.0, and a negative number is not refused.
    auto array = models::VideoInfo::deserialize(Value::parse(R"(["a","T","",-12,"C","u"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array->duration, -12.0);
    auto fraction = models::VideoInfo::deserialize(
        Value::parse(R"({"id":"a","title":"T","thumbnail":"","duration":12.25,"channel":"C","webpage_url":"u"})"));
    ASSERT_TRUE(fraction);
    EXPECT_EQ(*fraction->duration, 12.25);
}

// Input with several faults reports one of them: {"title":"T"} lacks four required fields, yet the
// message names `id`. Arrays have their own two messages: 5 elements are answered with the count
// wanted, 7 with "expected fewer elements".
TEST(VideoInfoReading, ErrorsNameWhatIsWrong) {
    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        {R"({"id":"a","title":"T","thumbnail":"","channel":"C"})", "missing field `webpage_url`"},
        {R"({"title":"T"})", "missing field `id`"},
        {R"({"id":5,"title":"T","thumbnail":"","channel":"C","webpage_url":"u"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"a","title":"T","thumbnail":"","duration":"12","channel":"C","webpage_url":"u"})",
         "invalid type: string \"12\", expected f64"},
        {R"({"id":null,"title":"T","thumbnail":"","channel":"C","webpage_url":"u"})",
         "invalid type: null, expected a string"},
        {R"(["a","T","",null,"C"])", "invalid length 5, expected struct VideoInfo with 6 elements"},
        {R"(["a","T","",null,"C","u","x"])", "invalid length 7, expected fewer elements in array"},
        {R"(["a",true,"",null,"C","u"])", "invalid type: boolean `true`, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct VideoInfo"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected struct VideoInfo"},
    };
    for (const auto& c : cases) EXPECT_EQ(video_error(c.input), c.error) << c.input;
}

TEST(AppSettingsReading, KindsAndShapes) {
    auto read = models::AppSettings::deserialize(Value::parse(
        R"({"download_dir":"","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":false,"filename_template":"x","check_app_update_on_startup":true,"extra":1})"));
    ASSERT_TRUE(read);
    // `extra` is gone from the output, and the empty download_dir comes back as it was: empty text
    // counts as present.
    EXPECT_EQ(read->serialize(),
              R"({"download_dir":"","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":false,"filename_template":"x","check_app_update_on_startup":true})");

    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        {R"({"download_dir":"","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":false,"filename_template":"x"})",
         "missing field `check_app_update_on_startup`"},
        {R"({"download_dir":"","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":"yes","filename_template":"x","check_app_update_on_startup":true})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["", "mp4", "best", true, "t"])", "invalid length 5, expected struct AppSettings with 6 elements"},
        {R"([])", "invalid length 0, expected struct AppSettings with 6 elements"},
        {R"(null)", "invalid type: null, expected struct AppSettings"},
    };
    for (const auto& c : cases) {
        auto bad = models::AppSettings::deserialize(Value::parse(c.input));
        // Ends the test before error() is read from a result that holds a record.
        ASSERT_FALSE(bad) << c.input;
        EXPECT_EQ(bad.error(), c.error) << c.input;
    }
}
