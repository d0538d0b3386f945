// The directory API client's whole interface.
#pragma once

#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/error.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/response.h"
#include "mixnet/directory_api/url.h"
