// The client of a qib's storage server, as the handle layer holds it.
#pragma once

struct qibsvr_handle;

// Releases a client handle; null is ignored.
void qibsvr_free_handle(qibsvr_handle* client);
