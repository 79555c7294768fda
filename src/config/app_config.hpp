#pragma once
// Built-in identity and service addresses of the application, compiled in.
namespace pelmo::config {

inline constexpr const char* kProductName = "QORVA-Pelmo";
inline constexpr const char* kVersion = "0.1.1";
inline constexpr const char* kIdentifier = "com.qorva.pelmo";

#ifndef PELMO_GITHUB_API
#define PELMO_GITHUB_API "https://api.github.com"
#endif
#ifndef PELMO_FFMPEG_ARCHIVE
#define PELMO_FFMPEG_ARCHIVE "https://evermeet.cx/ffmpeg/getrelease/zip"
#endif
#ifndef PELMO_UPDATE_ENDPOINT
#define PELMO_UPDATE_ENDPOINT "https://updates.qorva.app/pelmo/latest.json"
#endif
// base64 of our minisign public-key file; updates are signed with its secret key, kept outside the repository.
#ifndef PELMO_UPDATE_PUBKEY
#define PELMO_UPDATE_PUBKEY                                                                              \
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjg0Q0I1OTIxRDRFRDE0MQpSV1JCMFU0ZGtyVk1hTXIxODlN" \
    "NHJKOTlEeTJpTmRZRm9BUG94UmtHSW0zYmdOeGFqUE9pM25iZgo="
#endif

inline constexpr const char* kGithubApi = PELMO_GITHUB_API;
inline constexpr const char* kFfmpegArchive = PELMO_FFMPEG_ARCHIVE;
inline constexpr const char* kUpdateEndpoint = PELMO_UPDATE_ENDPOINT;
inline constexpr const char* kUpdatePubkey = PELMO_UPDATE_PUBKEY;

}  // namespace pelmo::config
