// The files the program reads back: wallet.json (plain or in its sealed
// envelope), e-cash purses, pending-withdrawal records, the kept paid
// request (pending_chat.json, sealed), vault conversation files, the
// network-details file, the command-line client's configuration file and
// the keyring's key text. What reads and can be written writes back to a
// value that reads the same. The first byte picks the file.
#include "chat/chat.h"
#include "credit/pending_withdrawal.h"
#include "credit/purse.h"
#include "fuzz_input.h"
#include "mixnet/network_defaults/details_file.h"
#include "transport/transport.h"
#include "vault/vault.h"
#include "wallet/envelope.h"
#include "wallet/keyring.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

using namespace tolvenmark;

namespace {

const wallet::Key& file_key() {
  static const wallet::Key key = [] {
    wallet::Key k;
    std::fill(k.data(), k.data() + 32, 0x33);
    return k;
  }();
  return key;
}

void wallet_text(std::string_view text) {
  auto w = wallet::parse_wallet(text);
  if (!w)
    return;
  auto again = wallet::parse_wallet(wallet::to_pretty_json(*w).view());
  if (!again || !(*again == *w))
    fuzz::fail();
}

// The plaintext of a sealed file under the fuzz key.
std::optional<wallet::SecretText> opened(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc || !wallet::looks_sealed(doc->value()))
    return std::nullopt;
  auto envelope = wallet::read_envelope(doc->root());
  if (!envelope)
    return std::nullopt;
  auto plain = wallet::decrypt(file_key(), *envelope);
  if (!plain)
    return std::nullopt;
  return std::move(*plain);
}

void sealed_wallet(std::string_view text) {
  auto plain = opened(text);
  if (!plain)
    return;
  wallet_text(plain->view());
  auto sealed = wallet::encrypt(file_key(), common::as_bytes(plain->view()));
  if (!sealed)
    fuzz::fail();
  auto doc2 = common::JsonDocument::parse(*sealed);
  if (!doc2)
    fuzz::fail();
  auto envelope2 = wallet::read_envelope(doc2->root());
  if (!envelope2)
    fuzz::fail();
  auto plain2 = wallet::decrypt(file_key(), *envelope2);
  if (!plain2 || plain2->view() != plain->view())
    fuzz::fail();
}

void purse_text(std::string_view text) {
  auto purse = credit::Purse::restore(text);
  if (!purse)
    return;
  auto written = purse->persist();
  if (!written)
    return;  // a value the writer refuses is reported, not a crash
  auto again = credit::Purse::restore(*written);
  if (!again || again->persist() != written)
    fuzz::fail();
  (void)purse->remaining_coins();
}

void withdrawal_record(std::string_view text) {
  auto record = credit::PendingWithdrawal::restore(text);
  if (!record)
    return;
  (void)record->missing();
  (void)record->fingerprint();
  auto written = record->persist();
  if (!written)
    return;
  auto again = credit::PendingWithdrawal::restore(*written);
  if (!again || again->persist() != written)
    fuzz::fail();
}

void sealed_pending_chat(std::string_view text) {
  auto plain = opened(text);
  if (!plain)
    return;
  auto kept = chat::internal::read_pending_chat(plain->view());
  if (!kept)
    return;
  std::string written;
  try {
    written = chat::internal::pending_chat_text(*kept);
  } catch (const std::exception&) {
    return;  // refused by the writer, as write_kept reports it
  }
  auto again = chat::internal::read_pending_chat(written);
  if (!again || *again != *kept)
    fuzz::fail();
}

void vault_file(std::string_view text) {
  auto record = vault::open(file_key(), text);
  if (!record)
    return;
  auto sealed = vault::seal(file_key(), *record);
  if (!sealed)
    return;
  auto again = vault::open(file_key(), *sealed);
  if (!again || again->updated != record->updated || again->session != record->session)
    fuzz::fail();
}

void keyring_value(std::string_view text) {
  static const auto keyring = [] {
    auto k = std::make_shared<wallet::MemoryKeyring>();
    wallet::set_keyring(k);
    return k;
  }();
  keyring->put(wallet::kWalletKeyAccount, text);
  auto key = wallet::keychain_key(wallet::kWalletKeyAccount, wallet::kWalletKeyLabel);
  if (!key)
    return;
  // A stored key is never replaced by a fresh one.
  auto again = wallet::keychain_key(wallet::kWalletKeyAccount, wallet::kWalletKeyLabel);
  if (!again || !(*again == *key))
    fuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  std::string_view text = in.text_rest();
  switch (pick % 9) {
    case 0: wallet_text(text); break;
    case 1: sealed_wallet(text); break;
    case 2: purse_text(text); break;
    case 3: vault_file(text); break;
    case 4: (void)mixnet::network_defaults::parse_network_details(text); break;
    case 5: {
      auto server =
          wallet::internal::config_file_server(text, transport::Transport::validate_address);
      if (server && !transport::Transport::validate_address(*server))
        fuzz::fail();
      break;
    }
    case 7: withdrawal_record(text); break;
    case 8: sealed_pending_chat(text); break;
    default: keyring_value(text); break;
  }
  return 0;
}
