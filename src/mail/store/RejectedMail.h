#pragma once
// The administrator's folder of refused outgoing mail, MailBox/rejected/:
// queue files ("<id 8 hex>.100") the provider refused for good and that could
// not be reported to their sender. Nothing sends them; the administrator
// lists, reads, requeues or deletes them (`admin mail rejected`).
//
// Plain file operations, no mailbox lock: a requeue renames the file into the
// queue folder in one step, so the running requester sees it whole or not at all.
#include "mail/store/MailStore.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct RejectedEntry {
    uint32_t id = 0;
    std::time_t when = 0; // when it was set aside
    std::string reversePath;
    std::vector<std::string> recipients;
    std::string subject;
};

// mailBoxDir: <home>/MailBox.
std::string RejectedDirectory(const std::string& mailBoxDir);
std::vector<RejectedEntry> RejectedList(const std::string& mailBoxDir);
// "8 hex digits" (either case) to an id.
std::optional<uint32_t> RejectedParseId(const std::string& text);
bool RejectedRead(const std::string& mailBoxDir, uint32_t id, MbxMessage& out);
// The provider's refusal reply kept beside a rejected message
// ("<id 8 hex>.reply", one line), empty when none was kept.
bool RejectedSetReply(const std::string& mailBoxDir, uint32_t id, const std::string& reply);
std::string RejectedReply(const std::string& mailBoxDir, uint32_t id);
// Back into the outgoing queue; the new queue id (its old one when free).
std::optional<uint32_t> RejectedRequeue(const std::string& mailBoxDir, uint32_t id);
bool RejectedDelete(const std::string& mailBoxDir, uint32_t id);
