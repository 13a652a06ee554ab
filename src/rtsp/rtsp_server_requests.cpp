// Request handling of the connection thread.
#include "rtsp/rtsp_connection.h"
#include "runtime/debug_utils.h"

// The RTSP methods are not served yet: each complete request is logged line by line and left
// unanswered, so clients see no reply and the connection's other duties go on.
int rtsp_handle_request(rtsp_connection_t *conn) {
    log_multiline(1, "request", conn->request);
    return 0;
}
