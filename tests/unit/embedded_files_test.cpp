// Serving the embedded page: lookup, decompression and the fallback order of request paths.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/embedded_files.hpp"

namespace {

using pelmo::shell::EmbeddedEntry;
using pelmo::shell::EmbeddedFiles;

// Compresses test data in one call with Brotli's default settings, so the tables below hold real
// streams for the lookup to decompress. A failed encode is recorded by EXPECT_TRUE but does not
// stop the calling test.
std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // The encoder reads this as the room in the buffer and overwrites it with the bytes written,
    // hence the resize afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A table whose entries own their compressed bytes.
struct Table {
    std::vector<std::string> keys;
    // The entries hold raw pointers into these strings, so they must stay unchanged, and the table
    // alive, while the entries are read.
    std::vector<std::string> packed;
    std::vector<EmbeddedEntry> entries;

    // The entry whose key equals broken_key gets bytes that are no Brotli stream, while its
    // recorded size stays that of the real content.
    explicit Table(Files files, std::string broken_key = "") {
        for (auto& [key, content] : files) {
            keys.push_back(key);
            packed.push_back(compress(content));
            if (key == broken_key) packed.back() = "not brotli at all";
        }
        // A second loop, because growing packed can move its strings and leave earlier pointers
        // dangling. Addresses are taken once nothing more is added.
        for (std::size_t i = 0; i < keys.size(); ++i)
            entries.push_back({keys[i], reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size(),
                               files[i].second.size()});
    }
    EmbeddedFiles files() const { return EmbeddedFiles(entries); }
};

const Table& site() {
    // Built on the first call and kept until the program ends, so entries handed out by any test
    // stay valid.
    static const Table table(Files{
        {"/index.html", "<root>"},
        {"/logo.png", std::string("\x89PNG\r\n\x1a\n\0\x01\x02", 11)},
        {"/assets/app.js", "js"},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
        {"/caf\xc3\xa9.css", "cafe"},
        {"/a b.txt", "spaced"},
    });
    return table;
}

struct ServeCase {
    const char* request;
    const char* served_name;
    const char* mime;
};

// Each row reaches one step of the order. For "/docs" there is no such key and no "/docs.html", so
// "/docs/index.html" answers.
TEST(Serving, FollowsTheFallbackOrder) {
    const ServeCase cases[] = {
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/logo.png", "logo.png", "image/png"},
        {"/assets/app.js", "assets/app.js", "text/javascript"},
        {"/assets/app.js/", "assets/app.js", "text/javascript"},  // one trailing slash dropped
        {"/about", "about.html", "text/html"},                      // path + ".html"
        {"/docs", "docs/index.html", "text/html"},                  // path + "/index.html"
        {"/docs/", "docs/index.html", "text/html"},
        {"/caf%C3%A9.css", "caf\xc3\xa9.css", "text/css"},         // percent-decoded
        {"/a%20b.txt", "a b.txt", "text/plain"},
        {"/nowhere/at/all", "index.html", "text/html"},             // anything else: the entry document
        {"/assets/app.js//", "index.html", "text/html"},            // only one slash is dropped
    };
    const auto files = site().files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = pelmo::shell::serve(files, c.request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->name, c.served_name);
        EXPECT_EQ(served->mime_type, c.mime);
    }
}

TEST(Serving, ServesBytesUnchanged) {
    auto served = pelmo::shell::serve(site().files(), "/logo.png");
    ASSERT_TRUE(served);
    // The length 11 is given because the data holds a zero byte after the eighth, where a plain C
    // string would end.
    EXPECT_EQ(served->bytes, std::string("\x89PNG\r\n\x1a\n\0\x01\x02", 11));
}

// "/page" is in the table but cannot be decompressed, so the search moves on to "/page.html"
// instead of failing.
TEST(Serving, UndecodableEntryCountsAsMissing) {
    const Table table(Files{{"/index.html", "<root>"}, {"/page.html", "page"}, {"/page", "raw"}}, "/page");
    auto served = pelmo::shell::serve(table.files(), "/page");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->name, "page.html");
    EXPECT_FALSE(table.files().get("/page"));
}

// The last fallback needs "/index.html": without it an unknown path yields nothing, while an exact
// match is still served.
TEST(Serving, FailsWithoutIndex) {
    const Table table(Files{{"/logo.png", "png"}});
    EXPECT_FALSE(pelmo::shell::serve(table.files(), "/missing"));
    EXPECT_TRUE(pelmo::shell::serve(table.files(), "/logo.png"));
}

TEST(Serving, LookupAddsTheLeadingSlashAndDecompressesEachTime) {
    const auto files = site().files();
    EXPECT_EQ(files.get("index.html"), files.get("/index.html"));
    auto first = files.get("/assets/app.js");
    auto second = files.get("/assets/app.js");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "js");
    // Both results are held at once, so different addresses mean separate buffers.
    EXPECT_NE(first->data(), second->data());
}

// A "%" without two hex digits after it stays as written. "%FF" decodes to a byte that is not
// valid UTF-8 and becomes U+FFFD, three bytes long.
TEST(PercentDecode, KeepsMalformedEscapesAndRepairsUtf8) {
    EXPECT_EQ(pelmo::shell::percent_decode("a%2Fb"), "a/b");
    EXPECT_EQ(pelmo::shell::percent_decode("100%"), "100%");
    EXPECT_EQ(pelmo::shell::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(pelmo::shell::percent_decode("%FF"), "\xef\xbf\xbd");
}

TEST(BuiltInPage, HasEntryDocumentLogoAndIcon) {
    const EmbeddedFiles files(pelmo::shell::page_files());
    auto index = files.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<html lang=\"vi\""), std::string::npos);
    auto logo = files.get("/logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // 32 by 32 pixels at four bytes each, 4096 bytes in all.
    EXPECT_EQ(pelmo::shell::window_icon_rgba().size(), 32u * 32u * 4u);
}

}  // namespace
