// The server process's judge of the daemon's messages: order, counts and handles.
#include "net/server_inbox.h"

#include <algorithm>
#include <utility>

#include "config/tls_settings.h"
#include "net/tls.h"

// Checks the daemon's messages one at a time and gathers a batch of settings in the inbox until it
// is complete. A kSettings message opens the batch and announces its counts and sizes; accounts,
// TLS text and listeners then add up against them, and kSettingsEnd is accepted only when every
// total matches. TakeSettings then turns the batch into a ServerSettings and empties the inbox,
// which must happen before another kSettings is accepted. State, known logins and pings pass at
// any time, even inside an open batch.
InboxResult TakeDaemonMessage(ServerInbox* inbox, const DaemonMessage& message,
                              std::vector<int>* handles, UpsSnapshot* state) {
  bool listener = message.type == ChannelType::kListener;
  // A listener message must bring exactly one handle and other types none; on a mismatch the
  // handles stay in the caller's vector.
  if (handles->size() != (listener ? 1u : 0u)) return InboxResult::kBroken;
  const ChannelSettings& head = inbox->head;
  switch (message.type) {
    case ChannelType::kSettings:
      if (inbox->open) return InboxResult::kBroken;
      inbox->open = true;
      inbox->head = message.settings;
      return InboxResult::kTaken;
    case ChannelType::kAccount:
      // With 2 accounts announced, a third is refused here; a missing one shows only at
      // kSettingsEnd.
      if (!inbox->open || inbox->accounts.size() >= head.accounts)
        return InboxResult::kBroken;
      inbox->accounts.push_back(message.account);
      return InboxResult::kTaken;
    case ChannelType::kTlsPart: {
      bool key = message.tls_kind == TlsPartKind::kKey;
      std::string& text = key ? inbox->key : inbox->certificate;
      // Parts may split the text anywhere: with 3000 bytes announced, 2000 and then 1000 fit, but
      // one byte more is kBroken.
      size_t room = key ? head.key_bytes : head.certificate_bytes;
      // The certificate comes whole before the key.
      if (!inbox->open || (key && inbox->certificate.size() != head.certificate_bytes) ||
          text.size() + message.tls_bytes.size() > room)
        return InboxResult::kBroken;
      text += message.tls_bytes;
      return InboxResult::kTaken;
    }
    case ChannelType::kListener:
      if (!inbox->open || inbox->listeners.size() >= head.listeners)
        return InboxResult::kBroken;
      inbox->listeners.push_back(ServerListener{
          ListenAddress{message.listen_host, message.listen_port}, handles->front()});
      // The inbox holds the handle now, so the caller's vector must no longer list it.
      handles->clear();
      return InboxResult::kTaken;
    case ChannelType::kSettingsEnd:
      if (!inbox->open || inbox->accounts.size() != head.accounts ||
          inbox->listeners.size() != head.listeners ||
          inbox->certificate.size() != head.certificate_bytes ||
          inbox->key.size() != head.key_bytes)
        return InboxResult::kBroken;
      return InboxResult::kSettings;
    case ChannelType::kState:
      *state = message.state;
      return InboxResult::kState;
    case ChannelType::kKnownLogin:
      return InboxResult::kKnownLogin;
    case ChannelType::kPing:
      return InboxResult::kPing;
    default:
      return InboxResult::kBroken;
  }
}

// Call after kSettings is returned: nothing here checks the totals again. The listeners' handles
// pass to the result, and the final reset closes the batch.
ServerSettings TakeSettings(ServerInbox* inbox, bool tls, uint32_t* generation) {
  ServerSettings settings;
  *generation = inbox->head.generation;
  settings.listeners = std::move(inbox->listeners);
  settings.accounts = std::move(inbox->accounts);
  settings.served = ServedSettings{inbox->head.ups_name, inbox->head.port,
                                   inbox->head.anonymous_read,
                                   static_cast<TlsMode>(inbox->head.tls_mode)};
  settings.idle_limit_ms = inbox->head.idle_limit_ms;
  settings.max_connections = inbox->head.max_connections;
  // Without `tls` or a certificate, the context stays null and STARTTLS is refused.
  if (tls && !inbox->certificate.empty()) {
    std::string problem;  // the daemon judged the pair before it sent it
    settings.tls = TlsContext::ForServer(inbox->certificate, inbox->key, &problem);
  }
  std::fill(inbox->key.begin(), inbox->key.end(), '\0');
  *inbox = ServerInbox{};
  return settings;
}
