/*
 * Gives the process-wide state its storage and starting values; of the flags, only firstConnect
 * begins true.
 */
#include "app/AppGlobals.h"

bool floodMode = false;
bool suppressPopups = false;
bool receiveOnlyMode = false;
bool firstConnect = true;

QString loginUser;
QString loginPassword;
QString loginCustomerCode;

QString instanceId;

site currentSite;
location currentLocation;
QString handlerAddress;
