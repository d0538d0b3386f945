// The compact e-cash scheme: keys, withdrawal, aggregation, wallets and
// spending, and the records exchanged with signers.
#pragma once

#include "ecash/aggregation.h"
#include "ecash/error.h"
#include "ecash/keys.h"
#include "ecash/params.h"
#include "ecash/primitives.h"
#include "ecash/records.h"
#include "ecash/spend_proof.h"
#include "ecash/wallet.h"
#include "ecash/withdrawal.h"
