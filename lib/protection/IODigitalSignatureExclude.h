#pragma once
// The trusted-signer list "TovDigiSignExclude.dat": one signer name per line.
#include "protection/IORansomExclude.h"

class CIODigitalSignatureExclude : public CIORansomExclude {};
