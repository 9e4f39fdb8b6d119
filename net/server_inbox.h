// What the network server's process takes from its channel: the daemon's messages
// in their order, new settings gathered until they are whole. No system call here:
// the process reads the channel, this judges what it read.
#ifndef TERNOX_NET_SERVER_INBOX_H_
#define TERNOX_NET_SERVER_INBOX_H_

#include <string>
#include <vector>

#include "net/channel.h"
#include "net/server.h"
#include "net/snapshot.h"

// Settings on their way in: a kSettings message, then what it announced.
struct ServerInbox {
  bool open = false;
  ChannelSettings head;
  std::vector<UserAccount> accounts;
  std::string certificate;
  std::string key;
  std::vector<ServerListener> listeners;  // the handles that came with them
};

enum class InboxResult {
  kTaken,     // one more part of new settings
  kSettings,  // new settings are whole: TakeSettings hands them out
  kState,     // `*state` holds the UPS state to serve from now on
  kKnownLogin,  // the message is a pair of the known logins' list
  kPing,      // the daemon asks whether the server is alive: kPong answers it
  kBroken,    // out of order or with handles it may not carry: the server must end
};

// Takes one decoded message of the daemon's and the handles that came with it: a
// kListener carries exactly one, which the inbox keeps; no other message carries
// any. On kBroken the handles are left in `*handles` and in the inbox, for the
// process to close as it ends.
InboxResult TakeDaemonMessage(ServerInbox* inbox, const DaemonMessage& message,
                              std::vector<int>* handles, UpsSnapshot* state);

// After kSettings: the settings as the server serves by them, and their
// generation in `*generation`. With `tls` (the TLS module is loaded) a certificate
// and key that came make the TLS context. The inbox is empty again, the key's
// bytes wiped.
ServerSettings TakeSettings(ServerInbox* inbox, bool tls, uint32_t* generation);

#endif  // TERNOX_NET_SERVER_INBOX_H_
