// BLS12-381: scalars, the groups G1 and G2 with their compressed encodings,
// the optimal ate pairing and RFC 9380 hashing to G1.
#pragma once

#include "crypto/bls12_381/curve.h"
#include "crypto/bls12_381/error.h"
#include "crypto/bls12_381/hash_to_curve.h"
#include "crypto/bls12_381/pairing.h"
#include "crypto/bls12_381/scalar.h"
