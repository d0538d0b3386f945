// The whole cryptographic layer in one include.
#pragma once

#include "crypto/aes.h"
#include "crypto/blake2b.h"
#include "crypto/blake3.h"
#include "crypto/chacha.h"
#include "crypto/ed25519.h"
#include "crypto/error.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/lion.h"
#include "crypto/lioness.h"
#include "crypto/pbkdf2.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
