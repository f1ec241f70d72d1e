#include "cli/command_line.hpp"
#include "cli/password.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/keyfile.hpp"

namespace vesko::cli {

tl::expected<core::MasterKey, CommandError> unlock_master_key() {
  auto password = read_password("Password: ");
  if (!password) return tl::unexpected(from_io_error(password.error()));
  auto bytes = core::read_file(core::keyfile_path());
  if (!bytes) return tl::unexpected(from_io_error(bytes.error()));
  auto keyfile = core::Keyfile::from_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!keyfile) return tl::unexpected(from_core_error(keyfile.error()));
  auto key = keyfile->unlock(password->span());
  if (!key) return tl::unexpected(invalid_password_error());
  return std::move(*key);
}

}  // namespace vesko::cli
