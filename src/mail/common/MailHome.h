#pragma once
// Where the mail modules keep their files: the program's home folder stands in
// for both the program directory ("MailBox") and the drive root
// ("\KORVEL\KORVEL.CFG"). Set it once before the mail modules' Init calls;
// setting it also points the named synchronisation objects at <home>/run.
// Until set, vs::DefaultHome() is used.
#include <string>

void MailSetHome(const std::string& home);
std::string MailHome();

// A path as the mail code writes it, on this system: backslashes become '/',
// a path from the drive root ("\KORVEL\X", "C:\KORVEL\X") lies under the home,
// an absolute '/' path stays, and a relative one is taken under the home.
std::string MailPath(const std::string& path);
