#pragma once
// The keys and tokens this process holds, and their replacement in error text that came from an upstream: an
// upstream may echo the credential it was sent, and that text goes on to clients, the console and the request log.
#include <memory>
#include <string>
#include <string_view>

namespace corvane::gateway {

struct SecretList;

// A list of credentials and the masking of text by it. The process holds one, which `remember_secret` and
// `mask_secrets` use; a list of one's own serves where the keys are chosen (measurements, fuzzing).
class SecretMask {
 public:
  SecretMask();
  // As `remember_secret`, on this list; not to be called while another thread masks with it.
  void remember(std::string_view secret);
  // As `mask_secrets`, with this list.
  std::string mask(std::string text) const;

 private:
  std::shared_ptr<const SecretList> list_;
};

// "****" below 9 bytes; else the first and last 4 bytes around "...", each cut back to a character boundary.
std::string mask_key(std::string_view key);

// Adds a credential (ASCII white space around it ignored) to the process's list; one shorter than 8 bytes is too
// likely to occur in ordinary text and is left out. Safe from any thread.
void remember_secret(std::string_view secret);

// `text` with every remembered credential replaced by its mask_key form. A credential is found as it is and as JSON
// may spell it, at any depth of quoting (an error quoted inside another), each level read as JSON string content,
// whatever its writer escaped: each character itself, as its short escape or as "\uXXXX" in either case; its mask
// goes in spelt at that depth. Spellings that overlap are masked as one stretch, in the form of the longest key
// among them, and masking the result again changes nothing. Each byte is read a bounded number of times, however
// the text runs its backslashes.
std::string mask_secrets(std::string text);

}  // namespace corvane::gateway
