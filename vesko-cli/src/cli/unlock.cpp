#include <fmt/format.h>

#include "base/full_io.hpp"
#include "cli/password.hpp"
#include "cli/text.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/keyfile.hpp"

namespace vesko::cli {

tl::expected<core::MasterKey, CommandError> unlock_master_key() {
  auto password = read_password("Password: ");
  if (!password) return tl::unexpected(from_io_error(password.error()));
  const auto path = core::keyfile_path();
  const std::string shown = shown_text(path.native());
  auto bytes = base::read_file(path);
  if (!bytes) return fail("Cannot read the key file " + shown + ": " + bytes.error().display());
  // Every key file this program writes has one length; any other can never unlock, and calling
  // that a wrong password would send the user hunting for a password that does not exist.
  if (bytes->size() != core::kKeyfileLen)
    return fail(fmt::format("The key file {} is damaged: it holds {} bytes, not {}", shown,
                            bytes->size(), core::kKeyfileLen));
  auto keyfile = core::Keyfile::from_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!keyfile) return tl::unexpected(from_core_error(keyfile.error()));
  auto key = keyfile->unlock(password->span());
  if (!key) return fail("Invalid password");
  return std::move(*key);
}

}  // namespace vesko::cli
