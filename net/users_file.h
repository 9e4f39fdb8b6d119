// The accounts that may log in to the server, read from the users file.
#ifndef TERNOX_NET_USERS_FILE_H_
#define TERNOX_NET_USERS_FILE_H_

#include <string>
#include <string_view>
#include <vector>

struct UserAccount {
  std::string name;
  std::string password;
  bool primary;  // may send FSD and claim PRIMARY; else a secondary
};

// Whether the users file at `path` may be used, and if not why: it is opened once,
// and the open file is judged, so that what is judged is what is read. It may be
// used when it is a regular file of at most 64 KiB, owned by root or by this
// process's user, that neither group nor others may read or write; then its
// contents are in `*contents`. Otherwise false, with the log text saying why in
// `*refusal`.
bool UsersFileMayBeUsed(const std::string& path, std::string* contents,
                        std::string* refusal);

// Reads `path` (if UsersFileMayBeUsed lets it): one account a line, NAME PASSWORD
// ROLE; "#" starts a comment. A file that may not be used gives no account at all;
// a line that cannot be read gives none for that line. What went wrong is added to
// `problems` as log texts (never with a password in them).
std::vector<UserAccount> ReadUsersFile(const std::string& path,
                                       std::vector<std::string>* problems);

// The account of `name` when `password` is its password; null otherwise.
const UserAccount* FindAccount(const std::vector<UserAccount>& accounts,
                               std::string_view name, std::string_view password);

#endif  // TERNOX_NET_USERS_FILE_H_
