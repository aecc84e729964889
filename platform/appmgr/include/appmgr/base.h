// TXPI_Base, declared once in appmgr/pi_base.h: the installation folder
// (getVelmorDirectory) is defined in base.cpp, the home directory in
// pi_base.cpp.
#pragma once

#include "appmgr/pi_base.h"
