#pragma once
// The administration document: the engine document plus the access database.
// It answers the engine's client and mailbox lookups from the database, loads
// and saves the database file, and runs the dynamic-address refresh.
//
// Thread: the engine thread, except the lookups (any thread). The refresh
// runs on a worker thread that reports its end by posting to the reactor.
#include "access/AccessDatabase.h"
#include "engine/EngineDoc.h"
#include "platform/Notifier.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vs {

constexpr int kCmdRefreshEnded = 1102;
constexpr int kCmdRecalculateDynamic = 32816;
constexpr int kCmdSaveConfiguration = 57603;
constexpr int kRefreshTimerId = 34563;
constexpr Millis kRefreshPeriod{900000};

class COstrelDoc : public EngineDoc {
public:
    COstrelDoc(Reactor& reactor, RegistryStore& registry, std::string home);
    ~COstrelDoc() override;

    int FindClient(const NetAddress& client, ClientRights& out) override;
    int FindClientByAddress(uint32_t addr, ClientRights& out) override;
    int FindClientByAddressText(const char* text, ClientRights& out) override;
    bool FindClientNames(const NetAddress& client, std::string& user, std::string& group) override;
    bool FindClientNames(uint32_t addr, std::string& user, std::string& group) override;
    int FirstExternalMailbox(ExternalMailboxRecord& out) override;
    int NextExternalMailbox(ExternalMailboxRecord& out) override;

    AccessDatabase& Database() { return m_db; }
    std::string DatabaseFilePath() const;

    // First display of the tree: load the file (the default tree when it
    // cannot be loaded), then a silent refresh. Returns the load's result.
    int LoadDatabase();
    // "&Save configuration": saves, clears the modified flag, sets the title.
    int OnSaveConfiguration();
    // Closing while modified asks "Settings were modified, save current value ?":
    // Yes saves (a failed save keeps the program open), No discards, Cancel
    // keeps it open. True when closing may go on.
    bool CanCloseFrame();
    // That question: Yes, No and Cancel; Escape and the close box cancel.
    static MsgBox CloseQuestion();
    // Document-side confirmations of the tree commands (Yes/No, OK/Cancel).
    bool DeleteWithConfirm(CTreeNode* node);
    bool PropagateWithConfirm(CTreeNode* node);
    bool Modified() const { return m_db.Modified(); }
    const std::string& Title() const { return m_title; }

    // Dynamic refresh. A reported run writes its start record at once and its
    // end record when the running refresh ends.
    void StartDynamicRefresh(bool reported);
    // Command 1102 (engine thread).
    void OnRefreshEnded();
    // The 15-minute timer.
    void StartRefreshTimer();
    void StopRefreshTimer();
    // Waits for a refresh thread to finish (shutdown, tests).
    void JoinRefresh();

    // Name resolution of the refresh (tests replace it).
    AccessDatabase::ResolveFn resolve;
    // Preferences working copy, pulled before a load and pushed before a save.
    std::function<void()> pullPreferences;
    std::function<void()> pushPreferences;

private:
    bool LookupWouldHang();

    AccessDatabase m_db;
    std::string m_title = "Velmar-Share";
    bool m_reported = false;
    bool m_swept = false;
    std::mutex m_threadMutex;
    std::thread m_refreshThread;
    Reactor::TimerId m_timer = 0;
    std::shared_ptr<COstrelDoc*> m_alive = std::make_shared<COstrelDoc*>(this);
};

} // namespace vs
