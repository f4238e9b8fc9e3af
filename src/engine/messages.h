// Texts the engine shows or reports. The operator-facing sentences appear as they stand in
// the desktop program; the lower-case phrases travel back as request errors or go to the
// cloud, so their wording is part of the interface.
#pragma once

#include <string_view>

namespace calverin::engine::msg {

// last_error of the snapshot.
inline constexpr std::string_view kCredentialsUnreadable =
    "Unable to read the protected Print Agent credentials.";
inline constexpr std::string_view kRecoveryFailed = "Some interrupted print jobs require attention.";
inline constexpr std::string_view kConfigFailed = "Unable to synchronize printer configuration.";
inline constexpr std::string_view kMappingsUnreadable = "Unable to read local USB printer mappings.";
inline constexpr std::string_view kCloudUnavailable = "Calverin cloud is temporarily unavailable.";
inline constexpr std::string_view kClaimFailed = "Unable to receive print jobs.";
inline constexpr std::string_view kJournalUnreadable = "Unable to read the durable print task journal.";
// A store write failed for lack of space or of file handles; shown while writes keep failing.
inline constexpr std::string_view kDiskFull = "The disk is full: print jobs cannot be recorded.";
inline constexpr std::string_view kOutOfFileHandles =
    "The service has run out of open files: print jobs cannot be recorded.";
inline constexpr std::string_view kCredentialsRefused =
    "Calverin cloud no longer accepts this computer. It was disconnected in the back office; pair it again to resume printing.";

// Failure reports to the cloud.
inline constexpr std::string_view kRestartedBeforePrinting =
    "Print Agent restarted before physical printing";
inline constexpr std::string_view kRestartedWhilePrinting =
    "Print Agent restarted after physical printing began; result is uncertain";
inline constexpr std::string_view kPrintingStateNotPersisted = "Unable to persist printing state";
inline constexpr std::string_view kPairingChanged = "Print Agent pairing changed before printing";

// Errors.
inline constexpr std::string_view kPrinterConfigUnavailable = "printer configuration is unavailable";
inline constexpr std::string_view kPrinterNotConfigured = "printer is not configured";
inline constexpr std::string_view kUnpairRefused =
    "printing or unresolved print tasks must finish before unpairing";
inline constexpr std::string_view kJournalWithoutCredentials =
    "durable jobs exist without agent credentials";

}  // namespace calverin::engine::msg
