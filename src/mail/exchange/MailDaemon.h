#pragma once
// The mail daemon: decides once a minute whether mail is exchanged with the
// provider and runs the exchange on a thread of its own (first the outgoing
// queue through the SMTP requester, then every external mailbox through the
// POP3 requester). Only one run exists at a time; a run started while another
// is busy ends at once.
//
// Threads: MailScheduleStep, MailConnectionMade and StartMailDaemon run on
// the engine thread and only start threads. MailDaemonStop may be called from
// the thread that terminates the mail modules.
#include <cstdint>
#include <string>

namespace vs {
class EngineDoc;
}
class ZoMbx;

enum MailRunMode : int {
    kMailRunCheck = 0, // exchange only if a queued message is urgent, dialling first
    kMailRunExchange = 1, // exchange now, without dialling
    kMailRunDial = 2, // dial, and exchange when the connection is up
};

// Stores the mode in the document and starts a run on a new thread.
void StartMailDaemon(vs::EngineDoc& doc, int mode);
// The body of one run; returns 0.
int ThreadServerPosta(vs::EngineDoc& doc, int mode);
// The schedule step at each minute tick, with the frame's two counters.
void MailScheduleStep(vs::EngineDoc& doc, int& minutesConnected, int& minutesDisconnected);
// Command 1126: a dial-up connection was made; runs mode 1.
void MailConnectionMade(vs::EngineDoc& doc);

// A queued message counts as urgent when one of its "X-Priority" values,
// without its leading blanks, reads as the number 1 or 2.
bool MailPriorityUrgent(const std::string& value);
bool MailMessageUrgent(ZoMbx* queue, uint32_t msgId);

// Runs are accepted between the requesters' Init and the first Terminate.
void MailDaemonEnable(bool on);
constexpr int kMailStopGraceMs = 10000;

// Refuses new runs, ends the connections of a run in progress and waits for
// its thread; no daemon thread is left afterwards. A run in the middle of a
// message's data keeps its SMTP connection for up to kMailStopGraceMs to
// read the reply and dequeue the message.
void MailDaemonStop();
bool MailDaemonStopping();
// Waits until no run is in progress and every finished thread is joined;
// false when timeoutMs passed first.
bool MailDaemonWaitIdle(int timeoutMs);
// True while a run holds the run guard.
bool MailDaemonRunning();
