// The Sphinx and Outfox packet formats in one include.
#pragma once

#include "mixnet/sphinx/delays.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/outfox.h"
#include "mixnet/sphinx/packet.h"
#include "mixnet/sphinx/payload.h"
#include "mixnet/sphinx/surb.h"
#include "mixnet/sphinx/zel_packet.h"
