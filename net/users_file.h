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

// Reads `path`: one account a line, NAME PASSWORD ROLE; "#" starts a comment. A
// file that group or others may read gives no account at all; a line that cannot
// be read gives none for that line. What went wrong is added to `problems` as log
// texts (never with a password in them).
std::vector<UserAccount> ReadUsersFile(const std::string& path,
                                       std::vector<std::string>* problems);

// The account of `name` when `password` is its password; null otherwise.
const UserAccount* FindAccount(const std::vector<UserAccount>& accounts,
                               std::string_view name, std::string_view password);

#endif  // TERNOX_NET_USERS_FILE_H_
