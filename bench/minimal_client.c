/* minimal_client HOST [PORT]: the least a time client does. Resolve the host, connect, take one
 * 11-byte record, print its fields, close. The port comes from PORT, else from the environment
 * variable Vaskora2, else 10037. It sets no clock: it is the yardstick for the client's own
 * start-up and exchange. */
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { RecordBytes = 11, DefaultPort = 10037, LargestPort = 65535 };

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: minimal_client HOST [PORT]\n", stderr);
        return 1;
    }
    const char* port_text = argc > 2 ? argv[2] : getenv("Vaskora2");
    long port = port_text != NULL && *port_text != '\0' ? strtol(port_text, NULL, 10) : DefaultPort;
    if (port < 1 || port > LargestPort) {
        fputs("minimal_client: bad port\n", stderr);
        return 1;
    }
    const struct hostent* entry = gethostbyname(argv[1]);
    if (entry == NULL || entry->h_addr_list[0] == NULL) {
        printf("server %s not found\n", argv[1]);
        return 0;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)port);
    memcpy(&server.sin_addr, entry->h_addr_list[0], sizeof server.sin_addr);

    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return 0;
    }
    unsigned char record[RecordBytes];
    if (connect(s, (const struct sockaddr*)&server, sizeof server) != 0) {
        printf("server %s not responding\n", argv[1]);
    } else if (recv(s, record, sizeof record, 0) != (ssize_t)sizeof record) {
        printf("incorrect data received from server\n");
    } else {
        printf("%02u:%02u:%02u.%02u %02u.%02u.%u\n", record[0], record[1], record[2], record[3], record[4],
               record[5], (unsigned)(record[6] | (record[7] << 8)));
    }
    close(s);
    return 0;
}
