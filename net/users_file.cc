// Reading the users file, and checking a name and password against it.
#include "net/users_file.h"

#include "log/log_texts.h"
#include "platform/platform.h"

namespace {

// Larger files are not read: a users file holds a few accounts.
constexpr size_t kLargestUsersFile = 64 * 1024;

// Turns a users file into accounts and finds the one that matches a name and password.
// ReadUsersFile first has UsersFileMayBeUsed check the file's owner and mode and read it whole,
// then splits each line into a name, a password and a role. A refused file yields no accounts and
// one problem; a bad line costs only itself. FindAccount then searches the list in file order.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words are views into `line`, good only as long as the text behind it. Runs of blanks count
// as one, and blanks at the ends give no empty word.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Only `a` is lowered, so `b` must be in lower case: 'P' is 80, and 80 + 32 = 112 is 'p'.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Compares every byte whatever the first difference, so that the time a refusal
// takes tells nothing about the password.
bool SamePassword(std::string_view a, std::string_view b) {
  // The lengths need their own mark: with "ab" against "abc" the loop sees two equal bytes and
  // would find no difference.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

}  // namespace

bool UsersFileMayBeUsed(const std::string& path, std::string* contents,
                        std::string* refusal) {
  contents->clear();
  int handle = -1;
  std::string kind;
  if (int error = OpenFileForReading(path, &handle, &kind)) {
    *refusal = kind.empty() ? UsersFileUnreadableText(path, error)
                            : UsersFileNotRegularText(path, kind);
    return false;
  }
  PathStatus status{};
  // Asks about the open handle, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile. Mode 0600 passes; 0620 & 022 = 020 is refused as writable, 0640 &
  // 044 = 040 as readable by others.
  if (int error = HandleStatus(handle, &status)) {
    *refusal = UsersFileUnreadableText(path, error);
  } else if (status.owner != 0 && status.owner != EffectiveUserId()) {
    // Its owner may rewrite it whatever its mode says.
    *refusal = UsersFileOwnerText(path, status.owner);
  } else if ((status.mode & 022) != 0) {
    *refusal = UsersFileWritableText(path);
  } else if ((status.mode & 044) != 0) {
    *refusal = UsersFileOpenText(path);
  } else {
    char buffer[4096];
    size_t count = 0;
    int read_error = 0;
    // Stops once the limit is passed, so at most 65536 + 4096 bytes are held. A file of exactly
    // 65536 bytes is accepted.
    while ((read_error = ReadFile(handle, buffer, sizeof buffer, &count)) == 0 &&
           count > 0 && contents->size() <= kLargestUsersFile) {
      contents->append(buffer, count);
    }
    if (read_error != 0) {
      *refusal = UsersFileUnreadableText(path, read_error);
    } else if (contents->size() > kLargestUsersFile) {
      *refusal = UsersFileTooLargeText(path);
    } else {
      CloseFile(handle);
      return true;
    }
    // A refused file leaves nothing behind for the caller to use by mistake.
    contents->clear();
  }
  CloseFile(handle);
  return false;
}

std::vector<UserAccount> ReadUsersFile(const std::string& path,
                                       std::vector<std::string>* problems) {
  std::vector<UserAccount> accounts;
  std::string contents;
  std::string refusal;
  if (!UsersFileMayBeUsed(path, &contents, &refusal)) {
    problems->push_back(refusal);
    return accounts;
  }
  size_t line_number = 0;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + start, end - start);
    // For a last line without a newline this goes past the size, which ends the loop.
    start = end + 1;
    // Counts blank and comment lines too, so a reported number matches the file.
    ++line_number;
    // A "#" cuts the line wherever it stands, so no name or password can contain one: "ann pa#ss
    // primary" leaves two words and is reported.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    // IsBlank does not cover a carriage return, so "primary\r" would otherwise not be recognised.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    bool primary = words.size() == 3 && SameLetters(words[2], "primary");
    bool secondary = words.size() == 3 && SameLetters(words[2], "secondary");
    if (!primary && !secondary) {
      problems->push_back(UsersFileBadLineText(path, line_number));
      continue;
    }
    // Copied into strings, because the words point into `contents`, which ends with this function.
    accounts.push_back(
        UserAccount{std::string(words[0]), std::string(words[1]), primary});
  }
  return accounts;
}

const UserAccount* FindAccount(const std::vector<UserAccount>& accounts,
                               std::string_view name, std::string_view password) {
  const UserAccount* found = nullptr;
  for (const UserAccount& account : accounts) {
    // The first account of a name wins, and case matters. The result points into `accounts`, so it
    // lasts only while that vector is unchanged.
    if (account.name == name && found == nullptr) found = &account;
  }
  if (found == nullptr || !SamePassword(found->password, password)) return nullptr;
  return found;
}
