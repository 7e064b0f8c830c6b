// The module's view of the host library.
#pragma once

#include "ombrix/context.h"
#include "ombrix/core.h"
#include "ombrix/defs.h"
#include "ombrix/impl-module.h"
#include "ombrix/log.h"
#include "ombrix/properties.h"
#include "ombrix/proxy.h"
#include "ombrix/stream.h"
