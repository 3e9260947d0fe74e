#pragma once
// CSysInfoUpdate is one class: the report sender and what the update service
// knows of the user while nobody is at the console (GetUserName).
#include "server/SysInfoUpdate.h"
