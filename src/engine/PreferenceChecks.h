#pragma once
// The checks and conversions of the Preferences pages (Provider,
// Miscellaneous, Ports with its "Protocol parameters" dialog, Cache, Mailbox
// Server) as plain functions. A check returns the message to show, "" when
// the value is accepted; the window and `admin config` show the same texts.
// No thread of its own, no widgets.
#include "engine/Configuration.h"
#include "engine/GeneralSettings.h"

#include <cstdint>
#include <string>

namespace vs {

// "Please enter an integer between %1 and %2." with the bounds filled in.
std::string IntegerRangeMessage(long lo, long hi);
// The standard integer exchange: text read as an integer (surrounding blanks
// allowed) and kept within lo..hi. *out receives the value when accepted.
std::string CheckInteger(const std::string& text, long lo, long hi, long* out);
// "Please enter no more than %1 characters." when text is longer than max.
std::string CheckMaxChars(const std::string& text, size_t max);

// Provider page.
constexpr int kAttemptsMin = 1, kAttemptsMax = 5;
constexpr int kIdleMinutesMin = 0, kIdleMinutesMax = 60;
// "Provider Name" keeps at most this many characters.
constexpr size_t kProviderNameMax = 30;
// A longer name would dial another entry later: refused.
std::string CheckProviderName(const std::string& name);
// The page's conversion of an edit's text: its first four characters read as
// a decimal number (0 when none); a negative value becomes 0.
int LeadingNumber(const std::string& text);
int MinutesFromText(const std::string& text);
// As MinutesFromText, but a value of 0 or less becomes 1.
int AttemptsFromText(const std::string& text);

// The page's controls as texts and boxes; what applying makes of them.
struct ProviderPageValues {
    bool viaLan = false, autoConnect = false, dnsAutoConnect = false, autoDisconnect = false;
    std::string attempts, minutes, providerName;
};
// Both edits are checked whether or not they are enabled.
std::string ProviderBlockFromPage(const ProviderPageValues& v, ProviderBlock* out);

// Miscellaneous page.
constexpr size_t kServerNameMax = 29;
constexpr size_t kLogPathMax = 255;
struct ServersPageValues {
    std::string smtpServer, newsServer, dnsServer, logPath;
    std::string rangeFirst, rangeLast, rangeMask; // the hidden edits' dotted texts
};
// A provider server as the relays and the mail exchange use it: "" (none), a
// host name or a dotted address, optionally ":port" with a port 1-65535; no
// blank or control byte. Checked after the length.
std::string CheckServerName(const std::string& text);
// The DNS server takes an IPv6 address too: bare ("2001:db8::53") or in
// brackets, then optionally ":port" ("[2001:db8::53]:5353").
std::string CheckDnsServerName(const std::string& text);
// The audit file path ("" writes none; relative paths lie under home): not a
// folder, and its folder existing or one this user may create. *folderToMake
// (if given) receives the missing folder, "" when it exists.
std::string CheckLogPath(const std::string& path, const std::string& home, std::string* folderToMake = nullptr);
std::string ServersBlockFromPage(const ServersPageValues& v, ServersBlock* out);
// "Put log on file" clicked: cleared empties the path, checked keeps it or
// proposes the default.
std::string LogPathForCheckBox(bool checked, const std::string& current, const std::string& home,
                               const std::string& productName);
// The hidden internal-range edits: four decimal numbers with dots, or all 32
// bits set when the text does not read so.
uint32_t RangeValueFromText(const std::string& text);
// The headless form refuses what is not a dotted address of four octets.
std::string CheckAddressText(const std::string& text, uint32_t* out);
// An IPv6 range setting: "" (none), a prefix (fd00:1::/64) or first-last of
// IPv6 addresses, at most max characters. "" when it passes; *out receives
// the range's canonical text.
std::string CheckIpv6RangeText(const std::string& text, size_t max, std::string* out);

// Ports page and "Protocol parameters".
constexpr size_t kProtocolTextMax = 100;
constexpr long kPortMin = 0, kPortMax = 65535;
// The list of "Name:" is the configuration's protocol defaults.
using ProtocolChoice = ProtocolDefault;
constexpr int kProtocolChoices = kProtocolDefaults;
constexpr int kGenericChoice = kProtocolDefaults - 1;
inline const ProtocolChoice& ProtocolChoiceAt(int n) { return ProtocolDefaultAt(n); }
// The list entry of a name ("http" ... "generic"), -1 when there is none.
int ProtocolChoiceByName(const std::string& name);
// The list entry of a stored type: the highest protocol bit present wins; a
// record without a type counts as "http".
int ProtocolChoiceOfType(uint16_t type);
// The type a selection sets: the table's, and for "generic" 0x9000 or 0x5000.
uint16_t ProtocolTypeFor(int choice, bool udp);

// "Listen port N already in use !" when another record in use (not the one
// at editedIndex, -1 for a new record) listens on port. Only checked while
// the first record is in use; the transport is not compared.
std::string CheckListenPortFree(const ProtocolRecord* table, int editedIndex, uint32_t port);
// Records in use come first without gaps.
int ProtocolRecordsInUse(const ProtocolRecord* table);
// The first unused record, -1 when all twenty are in use.
int FirstUnusedProtocol(const ProtocolRecord* table);
// Deletes record index, moves the following ones up and clears the last.
void RemoveProtocolRecord(ProtocolRecord* table, int index);

// The values of the dialog for one record, and what OK stores.
struct ProtocolDialogValues {
    int choice = 0;
    bool udp = false;
    std::string listenPort = "80"; // the edits' texts
    std::string serverPort = "80";
    std::string serverName;
    std::string description = "World Wide Web protocol";
    uint16_t flags = 2; // carried through: a new record starts with 2
};
// The dialog's first fill: new records take the protocol's defaults,
// existing ones their own ports and description.
ProtocolDialogValues DialogValuesFor(const ProtocolRecord* existing);
// A selection change in "Name:": the new protocol's defaults.
void SelectProtocolChoice(ProtocolDialogValues& v, int choice);
// OK in the dialog: the range and length checks, then the listening port
// against the table. "" and *out filled when the dialog may close; *stores
// tells whether the page stores it (both ports not 0).
std::string CheckProtocolDialog(const ProtocolDialogValues& v, const ProtocolRecord* table, int editedIndex,
                                ProtocolRecord* out, bool* stores);

// Cache page. The day edits feed 8-bit settings: larger values are refused.
constexpr long kCacheDaysMin = 1, kCacheDaysMax = 255;
constexpr long kCacheMbMin = 1, kCacheMbMax = 4096;
struct CachePageValues {
    bool useCache = false;
    bool checkOnlyIfOlder = false; // "flags cache" bit 2 clear
    bool deleteUnused = false;
    bool eraseWhenFull = false;
    bool addNew = false;
    std::string olderThanDays, unusedDays, sizeMb;
};
CachePageValues CacheValuesFrom(const Configuration& cfg);
// Checks the edits and stores into cfg; on a refusal cfg is unchanged.
std::string ApplyCacheValues(const CachePageValues& v, Configuration& cfg);

// Mailbox Server page.
constexpr long kMailMinutesMin = 1, kMailMinutesMax = 1440;
constexpr size_t kSmtpHostNameMax = 60;
struct MailPageValues {
    std::string exchangeMinutes; // "timeout_att"
    bool dialEnabled = false; // "abil"
    std::string dialMinutes; // "timeout_conn"
    std::string hostName; // hidden, carried through
};
MailPageValues MailValuesFrom(const Configuration& cfg);
std::string ApplyMailValues(const MailPageValues& v, Configuration& cfg);

} // namespace vs
