#pragma once
// Mail exchange with the provider: the SMTP requester (outgoing queue), the
// POP3 requester (external mailboxes) and the mail daemon that schedules them.
//
// Order for the mail hooks: SMTPRequesterInit, POP3RequesterInit after the
// mailbox store's Init; POP3RequesterTerminate, SMTPRequesterTerminate before
// the store's Terminate. The first Terminate stops a daemon run in progress
// (its connections are closed, its thread joined) before a requester goes.
#include "mail/exchange/MailDaemon.h"
#include "mail/exchange/POP3Req.h"
#include "mail/exchange/SMTPReq.h"
