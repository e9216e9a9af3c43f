// The header's former name, still included by tools/mediator until its
// platform code moves into windows/ folders too.
#pragma once

#include "own_path.h"
