// The names of the built-in configuration items, for look-ups in Config and Settings, so a
// misspelt name fails to compile instead of throwing "does not exist" at run time.
#pragma once

namespace vz::item {

inline constexpr const char* kAnonymousUse = "anonymousUse";
inline constexpr const char* kAskForProjectInfo = "askForProjectInfo";
inline constexpr const char* kATAPIRawDeviceSupport = "ATAPIRawDeviceSupport";
inline constexpr const char* kAudioCDSupport = "audioCDSupport";
inline constexpr const char* kBinDir = "binDir";
inline constexpr const char* kBurnProof = "burnProof";
inline constexpr const char* kCdrdao = "cdrdao";
inline constexpr const char* kCdrdaoArgs = "cdrdaoArgs";
inline constexpr const char* kCdrdaoInternalPath = "cdrdaoInternalPath";
inline constexpr const char* kCdrdaoPath = "cdrdaoPath";
inline constexpr const char* kCdrdaoSimulationPath = "cdrdaoSimulationPath";
inline constexpr const char* kCdrecordArgs = "cdrecordArgs";
inline constexpr const char* kCdrecordInternalPath = "cdrecordInternalPath";
inline constexpr const char* kCdrecordPath = "cdrecordPath";
inline constexpr const char* kCdrecordSimulationPath = "cdrecordSimulationPath";
inline constexpr const char* kCdrecordWantsTAO = "cdrecordWantsTAO";
inline constexpr const char* kCopySupport = "copySupport";
inline constexpr const char* kCSSFile = "CSSFile";
inline constexpr const char* kDebug = "debug";
inline constexpr const char* kDefaultFilesDir = "defaultFilesDir";
inline constexpr const char* kDefaultSpeed = "defaultSpeed";
inline constexpr const char* kDefaultSpeedAudio = "defaultSpeedAudio";
inline constexpr const char* kDefaultSpeedCDRW = "defaultSpeedCD-RW";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kDvdRwFormatPath = "dvd+rw-formatPath";
inline constexpr const char* kDvdRwFormatSimulationPath = "dvd+rw-formatSimulationPath";
inline constexpr const char* kDvdRwMediainfoPath = "dvd+rw-mediainfoPath";
inline constexpr const char* kDVDSupport = "DVDSupport";
inline constexpr const char* kEjectOnDone = "ejectOnDone";
inline constexpr const char* kEjectOnReservation = "ejectOnReservation";
inline constexpr const char* kExportArchive = "exportArchive";
inline constexpr const char* kExportDir = "exportDir";
inline constexpr const char* kFeatureCalculateMD5 = "feature.calculateMD5";
inline constexpr const char* kGracetime = "gracetime";
// The built-in value of gracetime; cdrecord is given the grace time only when it differs.
inline constexpr int kGracetimeDefault = 9;
inline constexpr const char* kGrowisofsPath = "growisofsPath";
inline constexpr const char* kGrowisofsSimulationPath = "growisofsSimulationPath";
inline constexpr const char* kHistoryLength = "historyLength";
inline constexpr const char* kHttpDir = "httpDir";
inline constexpr const char* kIdleTimeout = "idleTimeout";
inline constexpr const char* kImportImageSupport = "importImageSupport";
inline constexpr const char* kLogDir = "logDir";
inline constexpr const char* kLogLevel = "logLevel";
inline constexpr const char* kLogoURL = "logoURL";
inline constexpr const char* kManagedAccounts = "managedAccounts";
inline constexpr const char* kMaxConnectionsPerPeer = "maxConnectionsPerPeer";
inline constexpr const char* kMaxMBytesInSpoolDir = "maxMBytesInSpoolDir";
inline constexpr const char* kMaxMBytesPerSession = "maxMBytesPerSession";
inline constexpr const char* kMaxOpenConnections = "maxOpenConnections";
inline constexpr const char* kMaxOpenSessions = "maxOpenSessions";
inline constexpr const char* kMkisofsArgs = "mkisofsArgs";
inline constexpr const char* kMkisofsInternalPath = "mkisofsInternalPath";
inline constexpr const char* kMkisofsPath = "mkisofsPath";
inline constexpr const char* kMP3decoding = "MP3decoding";
inline constexpr const char* kMpg123Args = "mpg123Args";
inline constexpr const char* kMpg123Path = "mpg123Path";
inline constexpr const char* kOgg123Path = "ogg123Path";
inline constexpr const char* kOggDecoding = "oggDecoding";
inline constexpr const char* kOverburnSupport = "overburnSupport";
inline constexpr const char* kOverburnSupportArgs = "overburnSupportArgs";
inline constexpr const char* kPAM = "PAM";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kPelmoraDir = "PelmoraDir";
inline constexpr const char* kPortNo = "portNo";
inline constexpr const char* kProjectsDir = "projectsDir";
inline constexpr const char* kReadcdInternalPath = "readcdInternalPath";
inline constexpr const char* kReadcdPath = "readcdPath";
inline constexpr const char* kReadcdSimulationPath = "readcdSimulationPath";
inline constexpr const char* kReservedMBytes = "reservedMBytes";
inline constexpr const char* kRootGatePath = "rootGatePath";
inline constexpr const char* kSaveImageAs = "saveImageAs";
inline constexpr const char* kSetSchedulerPath = "setSchedulerPath";
inline constexpr const char* kShowUsers = "showUsers";
inline constexpr const char* kSimulation = "simulation";
inline constexpr const char* kSoxPath = "soxPath";
inline constexpr const char* kSpoolDir = "spoolDir";
inline constexpr const char* kSSL = "SSL";
inline constexpr const char* kSupportForm = "supportForm";
inline constexpr const char* kTransferLimitMB = "transferLimitMB";
inline constexpr const char* kTryPatchedCdrecord = "tryPatchedCdrecord";
inline constexpr const char* kUseBurnFree = "useBurnFree";
inline constexpr const char* kUseUTF8 = "useUTF8";
inline constexpr const char* kVerify = "verify";
inline constexpr const char* kVerifyPath = "verifyPath";
inline constexpr const char* kVerifySimulationPath = "verifySimulationPath";
inline constexpr const char* kWriteProtection = "writeProtection";

}  // namespace vz::item
