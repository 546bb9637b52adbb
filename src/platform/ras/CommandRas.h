#pragma once
// The "commands" remote-access backend: the phone book <home>/phonebook.ini
// (Phonebook.h) names, per entry, the argv of its dial, hang-up and status
// commands. A dial runs the dial command and waits for it; its exit status is
// the error code and its stderr the error text. An entry with a status
// command is open while that command succeeds; one without is open from a
// successful dial until its hang-up. Commands get the entry's name, user name
// and domain in $VS_RAS_ENTRY, $VS_RAS_USER and $VS_RAS_DOMAIN; the dial
// command gets the password as one line on its standard input. Nothing secret
// is ever put in an argv.
#include "platform/ras/Phonebook.h"
#include "platform/ras/Ras.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace vs {

class CommandRasBackend final : public RasBackend {
public:
    explicit CommandRasBackend(std::string phonebookPath,
                               std::chrono::milliseconds exitHangUpTimeout = kExitHangUpTimeout);
    ~CommandRasBackend() override;

    const char* Name() const override { return "commands"; }
    int EnumConnections(std::vector<RasConnection>& out, size_t maxEntries) override;
    int GetConnectStatus(RasHandle handle) override;
    int EnumEntries(std::vector<std::string>& out) override;
    int GetEntryDialParams(RasDialParams& params, bool& hasPassword) override;
    int Dial(const RasDialParams& params, RasHandle* handle) override;
    int HangUp(RasHandle handle) override;
    std::string ErrorString(int code) override;
    int EditEntry(const std::string& entryName) override;
    void AbortDials() override;
    void CancelDials() override;
    void ResumeDials() override;

    const std::string& Path() const { return m_path; }

    static constexpr std::chrono::seconds kDefaultDialTimeout{120};
    static constexpr std::chrono::seconds kStatusTimeout{5};
    static constexpr std::chrono::seconds kHangUpTimeout{30};
    // After AbortDials: the program is ending and must not wait out kHangUpTimeout.
    static constexpr std::chrono::seconds kExitHangUpTimeout{3};

private:
    int Load(Phonebook& book);
    // The named entry of the phone book as it is now; a failure's text is remembered.
    int LoadEntry(const std::string& name, PhonebookEntry& entry);
    RasHandle HandleFor(const std::string& entry);
    std::string EntryFor(RasHandle handle);
    bool IsOpen(const PhonebookEntry& e);
    // Runs one of the entry's commands; 0 or an error code, whose text is remembered.
    // stoppable: AbortDials and CancelDials end it (dial and status commands, not hang-ups).
    int Run(const PhonebookEntry& e, const std::string& line, const char* what, const std::string& stdinText,
            std::chrono::milliseconds timeout, const std::string& password, bool stoppable);
    int Fail(int code, std::string text);
    // Sets flag and makes the stop descriptor readable.
    void StopDials(std::atomic<bool>& flag);
    // kRasErrorAborted or kRasErrorCancelled while dials are stopped, else 0.
    int StopCode() const;

    std::string m_path;
    std::mutex m_mutex;
    std::map<std::string, RasHandle> m_handles;
    std::set<std::string> m_dialled; // open entries without a status command
    std::map<int, std::string> m_texts; // the latest text of each code
    RasHandle m_nextHandle = 1;
    // An eventfd, readable while dials are stopped: for ever after
    // AbortDials, from CancelDials to ResumeDials. Set and cleared under m_mutex.
    int m_abortFd = -1;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_cancelled{false};
    const std::chrono::milliseconds m_exitHangUpTimeout;
};

// The one-line, password-free form of a command's stderr for an error text.
std::string CleanErrorText(const std::string& text, const std::string& secret, size_t limit = 199);

} // namespace vs
