// Packet sizes, keys and addresses in one include.
#pragma once

#include "mixnet/packets/keys.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/routing_address.h"
