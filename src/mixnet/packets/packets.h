// The mix packet formats in one include: sizes, keys, addresses, fragments,
// messages, acknowledgements, replies and forwarded packets.
#pragma once

#include "mixnet/packets/ack.h"
#include "mixnet/packets/cover.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/preparer.h"
#include "mixnet/packets/receiver.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reconstruction.h"
#include "mixnet/packets/reply.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/packets/routing_address.h"
