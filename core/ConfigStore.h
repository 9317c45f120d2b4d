#pragma once

#include <QSettings>
#include <QString>

// The two settings stores and every key the client reads or writes.
//
// configSettings: the installation file "sconfig.ini" in the user's configuration folder, seeded from
// the copy that ships beside the program. userSettings: the platform's native per-user store.
// Booleans are read with QVariant::toBool(): a missing key, "", "0" and "false" (any case) are false.

namespace ConfigKey {
// Installation file: deployment settings (no table lists them; administrators set them per site).
inline const QString Api = QStringLiteral("s_api"); // cloud base URL, ends in "/api/"
inline const QString LinkKey = QStringLiteral("s_linkkey"); // 32 characters 0-9A-F: link key bytes
inline const QString LinkIv = QStringLiteral("s_linkiv"); // 16 characters 0-9A-F: link IV bytes
inline const QString CaFile = QStringLiteral("s_cafile"); // optional PEM of extra trusted CAs
inline const QString ChatPub = QStringLiteral("s_chatpub"); // chat service publish key
inline const QString ChatSub = QStringLiteral("s_chatsub"); // chat service subscribe key
inline const QString ChatOrigin = QStringLiteral("s_chatorigin"); // chat service base URL

// Installation file: choices of the administrator and the supervision test.
inline const QString ServerIp = QStringLiteral("s_ip");
inline const QString ServerPort = QStringLiteral("s_port");
inline const QString AutoLogin = QStringLiteral("auto_login");
inline const QString AdLogin = QStringLiteral("ad_login");
inline const QString AdFailExit = QStringLiteral("ad_fail_exit");
inline const QString ReceiveOnly = QStringLiteral("receive_only");
inline const QString NoReceiveOnly = QStringLiteral("no_receive_only");
inline const QString NoConnFail = QStringLiteral("no_conn_fail");
inline const QString StaticLocation = QStringLiteral("stat_loc");
inline const QString DisableLocation = QStringLiteral("disable_loc");
inline const QString StaticLocationGuid = QStringLiteral("stat_loc_guid");
inline const QString CustomerId = QStringLiteral("cust_id");
inline const QString DogTest = QStringLiteral("DogTest");
inline const QString FloodReset = QStringLiteral("s_floodReset");
// Full alert popups open on every screen, each copy centred and cascaded on its own screen; the
// person may turn it off (UserAllScreens) only where the installation turns it on.
inline const QString AllScreens = QStringLiteral("s_allscreens");

// Per-user store.
inline const QString AutoLogon = QStringLiteral("u_autologon");
inline const QString RefreshTicket = QStringLiteral("u_rt");
inline const QString ClientName = QStringLiteral("c_name");
inline const QString ClientId = QStringLiteral("c_id");
inline const QString SmallPopup = QStringLiteral("u_smallpopup");
inline const QString Muted = QStringLiteral("u_muted");
inline const QString Flashing = QStringLiteral("u_flashing");
inline const QString LoggedOnce = QStringLiteral("u_loggedonce");
inline const QString RememberedLocation = QStringLiteral("u_remloc");
// Read only while AllScreens is true, and then true when missing: the installation's choice holds
// until the person unticks it in the options.
inline const QString UserAllScreens = QStringLiteral("u_allscreens");
} // namespace ConfigKey

// The program's version: the compiled project version, unless the application folder carries a
// version marker "Resources/version" (one line), read by initConfigStores(). The marker lets a package
// of a newer version be made from the same binaries.
extern QString appVersion;
inline const QString OrganisationName = QStringLiteral("Sentrel");
inline const QString ApplicationName = QStringLiteral("Sentrel Client");
inline const QString ConfigFileName = QStringLiteral("sconfig.ini");
inline const QString AlertsFileName = QStringLiteral("alerts.txt");

extern QSettings *configSettings;
extern QSettings *userSettings;
extern QString userConfigFile;

// Creates configSettings and userSettings on the current environment's paths and takes the version
// from the marker beside the program, if there is one. Called once at start, before the command line
// is read; tests call it again after pointing XDG_CONFIG_HOME elsewhere.
void initConfigStores();

// The version named by the marker file, or the compiled version when the file is missing or does not
// hold a version (letters, digits and ".+~-", at most 32 characters).
QString versionFromMarker(const QString &markerFile);

// The per-user configuration folder, with a trailing separator ("Sentrel_Client/" in the generic
// per-user configuration location). The folder is not created here.
QString configDirPath();

// The installation default "sconfig.ini" that ships beside the program (in its Resources folder).
QString installationConfigFile();

// The first existing temporary folder, with a trailing separator.
QString tempDirPath();

// Replaces the user's file with the shipped default unless the user's file is a regular file whose
// modification time is not earlier than the default's. Returns true when the user's file now holds
// a fresh copy of the default.
bool seedUserConfig(const QString &defaultFile, const QString &userFile);

// Lower-cased text equal to "true" or "1". Used for the test mode's always-fail flag.
bool QStringtoBool(const QString &text);
