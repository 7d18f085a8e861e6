#pragma once

// Build constants shown by the start banner and the start log line. The
// version text is the server's own (Corvane::kVersionText).
namespace BuildInfo
{

#ifdef NDEBUG
constexpr const char* kBuildType = "[RELEASE]";
#else
constexpr const char* kBuildType = "[DEBUG]";
#endif

#if defined(__x86_64__)
constexpr const char* kPlatformText = "linux_x64";
#elif defined(__aarch64__)
constexpr const char* kPlatformText = "linux_arm64";
#else
constexpr const char* kPlatformText = "linux";
#endif

// The compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") of this build.
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kBuildTime = __TIME__;

// Source revisions; a packaging build passes them with -DCV_REVISION_1=... .
#ifndef CV_REVISION_1
#define CV_REVISION_1 "none"
#endif
#ifndef CV_REVISION_2
#define CV_REVISION_2 "none"
#endif
#ifndef CV_REVISION_3
#define CV_REVISION_3 "none"
#endif
constexpr const char* kRevision1 = CV_REVISION_1;
constexpr const char* kRevision2 = CV_REVISION_2;
constexpr const char* kRevision3 = CV_REVISION_3;

} // namespace BuildInfo
