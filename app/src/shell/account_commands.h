#pragma once

// The page's account commands: the view of the sign-in (get_config, account_status),
// e-mail sign-in and sign-out (login, logout), the service address (set_server_url,
// test_server) and device-link sign-in (link_start, link_poll). Each takes the state
// and the raw JSON text of its argument object.

#include "account_status.h"
#include "device_link_sign_in.h"
#include "email_sign_in.h"
#include "server_address_commands.h"
