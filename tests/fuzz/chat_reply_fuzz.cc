// The chat server's replies as the client reads them: the price check and the
// paid and free answers of a turn, the model list's server state, invoices,
// the redeem and session-status balances, the price table, and the matching
// of a received message to its request. The first byte picks the reader;
// none may throw.
#include "chat/chat.h"
#include "chat/price_check.h"
#include "chat/pricing.h"
#include "chat/server_info.h"
#include "chat/state.h"
#include "credit/invoice.h"
#include "credit/redeem.h"
#include "fuzz_input.h"
#include "transport/transport.h"

using namespace tolvenmark;
using Json = nlohmann::ordered_json;

namespace {

Json parsed(std::string_view text) {
  return Json::parse(text, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  switch (pick % 9) {
    case 0: {
      std::string model(in.text_piece(64));
      Json messages = parsed(in.text_piece());
      Json reply = parsed(in.text_rest());
      if (reply.is_discarded() || messages.is_discarded())
        return 0;
      Json warning = chat::price_check(reply, model, messages, "fuzz-server");
      (void)chat::paid_chat_reply(reply, warning, in.u16()).dump();
      break;
    }
    case 1: {
      Json reply = parsed(in.text_rest());
      if (!reply.is_discarded())
        (void)chat::free_chat_answer(reply).dump();
      break;
    }
    case 2: {
      Json reply = parsed(in.text_rest());
      if (reply.is_discarded())
        return 0;
      chat::store_server_info(reply);
      (void)chat::valid_identities(reply);
      chat::clear_server_info();
      break;
    }
    case 3: {
      Json reply = parsed(in.text_rest());
      if (reply.is_discarded())
        return 0;
      (void)credit::invoice_answer(reply, "pay.example").dump();
      (void)credit::invoice_status_answer(reply).dump();
      (void)credit::invoice_cancel_answer(reply).dump();
      break;
    }
    case 4: {
      Json reply = parsed(in.text_rest());
      if (reply.is_discarded())
        return 0;
      (void)chat::unsigned_or_zero(reply, "balance");
      (void)chat::unsigned_or_zero(reply, "counter");
      (void)credit::internal::reply_balance(reply);
      if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
        const std::string& e = reply["error"].get_ref<const std::string&>();
        (void)credit::transport_failure_text(e);
        (void)credit::proof_rejection_text(e);
      }
      break;
    }
    case 5: {
      auto table = chat::PricingTable::parse(in.text_rest());
      if (table)
        (void)table->price("gpt").in;
      break;
    }
    case 6: {
      std::string id(in.text_piece(64));
      auto message = in.rest();
      auto reply = transport::internal::reply_for(message, id, pick & 0x80);
      auto read = transport::internal::read_reply(message);
      // A reply to `id` is exactly a readable reply naming it.
      if (reply.has_value() != (read && read->first == id))
        fuzz::fail();
      break;
    }
    case 7: {
      std::string model(in.text_piece(64));
      Json messages = parsed(in.text_piece());
      if (!messages.is_discarded())
        (void)chat::fair_price_estimate(model, messages, in.text_rest());
      break;
    }
    default: {
      auto raw = chat::read_raw_table(in.text_rest());
      (void)raw;
      break;
    }
  }
  return 0;
}
