// Test support of process definitions: definitions built from small parts
// (public/procdef_parts.h) and the objects they name.
#pragma once

#include "obj_fixture.h"
#include "activities/proc/proc.h"
#include "public/procdef_parts.h"
