#pragma once
// The remote-access layer: open connections, phone-book entries, stored dial
// parameters, a synchronous dial, hang-up, error texts and the entry editor.
// Two backends, chosen by $VELMAR_SHARE_RAS ("none" or "commands"; default
// "commands" when <home>/phonebook.ini exists, else "none"):
//   none      an empty phone book; every dial fails with kRasErrorNotAvailable.
//   commands  <home>/phonebook.ini names the argv of each entry's dial,
//             hang-up and status commands (CommandRas.h).
//
// Every operation may be called from any thread; a dial blocks its caller.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vs {

// 0 is no connection.
using RasHandle = uint64_t;

struct RasConnection {
    RasHandle handle = 0;
    std::string entryName;
};

struct RasDialParams {
    std::string entryName;
    std::string phoneNumber; // empty: the phone book's own
    std::string callbackNumber;
    std::string userName;
    std::string password; // never logged, traced or shown
    std::string domain;
};

// Error codes of the layer itself. A dial command's own failure is its exit
// status (1..255), or 128 + the signal that killed it.
enum RasError : int {
    kRasOk = 0,
    kRasErrorNotAvailable = 600,
    kRasErrorBufferTooSmall = 601,
    kRasErrorEntryNotFound = 602,
    kRasErrorPhonebookUnsafe = 603,
    kRasErrorPhonebookUnreadable = 604,
    kRasErrorCannotRun = 605,
    kRasErrorTimeout = 606,
    kRasErrorNoCommand = 607,
    kRasErrorNotUp = 608,
    kRasErrorInvalidHandle = 609,
    kRasErrorNoEditor = 610,
    kRasErrorAborted = 611,
    kRasErrorCancelled = 612,
};

class RasBackend {
public:
    virtual ~RasBackend() = default;
    virtual const char* Name() const = 0;
    // Open connections; kRasErrorBufferTooSmall when there are more than maxEntries.
    virtual int EnumConnections(std::vector<RasConnection>& out, size_t maxEntries) = 0;
    // kRasOk while the connection is open, kRasErrorInvalidHandle once it is not.
    virtual int GetConnectStatus(RasHandle handle) = 0;
    // Entry names of the phone book, in its order.
    virtual int EnumEntries(std::vector<std::string>& out) = 0;
    // Completes params (by entryName) with the stored user name, password and domain.
    virtual int GetEntryDialParams(RasDialParams& params, bool& hasPassword) = 0;
    // Dials synchronously. *handle receives the attempt's connection even
    // when the dial fails, so the caller can hang it up.
    virtual int Dial(const RasDialParams& params, RasHandle* handle) = 0;
    virtual int HangUp(RasHandle handle) = 0;
    // The text of an error code (at most 199 characters, no password in it).
    virtual std::string ErrorString(int code) = 0;
    // Opens the user's editor on the entry; returns without waiting for it.
    virtual int EditEntry(const std::string& entryName) = 0;
    // Shut-down, any thread: a dial or status check under way ends at once
    // with kRasErrorAborted, and so does every later dial. Hang-ups still
    // run, but get only a short wait before they are killed.
    virtual void AbortDials() {}
    // The user's stop, any thread: as AbortDials, with kRasErrorCancelled,
    // until ResumeDials; hang-ups keep their full time.
    virtual void CancelDials() {}
    virtual void ResumeDials() {}
};

// The fixed text of the layer's own codes; "" for other codes.
const char* RasErrorText(int code);

class NoRasBackend final : public RasBackend {
public:
    const char* Name() const override { return "none"; }
    int EnumConnections(std::vector<RasConnection>& out, size_t) override;
    int GetConnectStatus(RasHandle) override { return kRasErrorInvalidHandle; }
    int EnumEntries(std::vector<std::string>& out) override;
    int GetEntryDialParams(RasDialParams&, bool& hasPassword) override;
    int Dial(const RasDialParams&, RasHandle* handle) override;
    int HangUp(RasHandle) override { return kRasErrorInvalidHandle; }
    std::string ErrorString(int code) override;
    int EditEntry(const std::string&) override { return kRasErrorNotAvailable; }
};

// The environment variable that chooses the backend.
constexpr const char kRasBackendVariable[] = "VELMAR_SHARE_RAS";
// The phone book of the commands backend.
std::string PhonebookPath(const std::string& home);
// The backend the setting chooses for home.
std::unique_ptr<RasBackend> CreateRasBackend(const std::string& home);

} // namespace vs
