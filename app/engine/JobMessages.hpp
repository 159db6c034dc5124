#pragma once
#include <string>
#include <string_view>

// The texts a job writes to the system log and the execution log. V is the video's
// path, A the audio's, E an error's description.
namespace plenzo::messages {

std::string startingJob(const std::string& V, const std::string& A);
std::string incompatibleFormats(const std::string& V, const std::string& A);
std::string videoNotLoadable(const std::string& V);
std::string noVideoTrack(const std::string& V);
std::string videoInsertion(const std::string& E, const std::string& V, const std::string& A);
std::string audioMissing(const std::string& A);
std::string audioNotLoadable(const std::string& V, const std::string& A);
std::string noAudioTrack(const std::string& A);
std::string audioInsertion(const std::string& E, const std::string& V, const std::string& A);
std::string noExportSession(const std::string& V, const std::string& A);
std::string exportFailed(const std::string& E, const std::string& V, const std::string& A);
std::string unsupportedVideoFormat(const std::string& lowercasedExtension);
std::string jobAlreadyRunning(const std::string& V, const std::string& A);

inline constexpr const char* windowNotInstantiated = "plenzoWindowController not instantiated";
inline constexpr const char* statusRunning = "Plenzoing video and audio...";
inline constexpr const char* statusComplete = "Plenzo complete";
inline constexpr const char* cancelling = "cancelling operation...";
inline constexpr const char* stoppingExport = "operation cancelled, stopping export.";
inline constexpr const char* exportCancelled = "export was cancelled by user";
inline constexpr const char* completed = "plenzoing completed";
inline constexpr const char* outputVideoPrefix = "output Video: ";
inline constexpr const char* revealPrefix = "opening Finder with output file: ";
inline constexpr const char* unknownError = "Unknown error";
// Added to the video's name to name its movie.
inline constexpr std::string_view outputSuffix = " Plenzoed";

} // namespace plenzo::messages
