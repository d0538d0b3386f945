// Readers of the records the client only writes (withdrawal requests and
// payments), for the doubles that play its peers.
#pragma once

#include <expected>

#include "common/json_reader.h"
#include "ecash/ecash.h"

namespace tolvenmark::test_support::signers {

std::expected<ecash::Payment, common::JsonError> payment_from_json(common::JsonView value);

}  // namespace tolvenmark::test_support::signers
