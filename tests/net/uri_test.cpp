#include <gtest/gtest.h>

#include "net/IdURI.h"

namespace {

TEST(URI, parts) {
  struct Row {
    const char* uri;
    const char *protocol, *user, *password, *host, *port, *path, *document, *params, *bookmark, *target;
    int portNumber;
  };
  const Row rows[] = {
      {"http://localhost/download/MAC.CSV", "http", "", "", "localhost", "", "/download/", "MAC.CSV", "", "",
       "/download/MAC.CSV", 80},
      {"http://example.test:8080/a/b/c.txt?x=1&y=2#top", "http", "", "", "example.test", "8080", "/a/b/", "c.txt",
       "?x=1&y=2", "top", "/a/b/c.txt?x=1&y=2", 8080},
      {"http://user:secret@host/", "http", "user", "secret", "host", "", "/", "", "", "", "/", 80},
      {"http://user@host:81", "http", "user", "", "host", "81", "/", "", "", "", "/", 81},
      {"http://host", "http", "", "", "host", "", "/", "", "", "", "/", 80},
      {"http://host?q=/x/", "http", "", "", "host", "", "/", "", "?q=/x/", "", "/?q=/x/", 80},
      {"http://host/dir/a=b/c", "http", "", "", "host", "", "/dir/", "a=b/c", "", "", "/dir/a=b/c", 80},
      {"https://secure.test/x", "https", "", "", "secure.test", "", "/", "x", "", "", "/x", 443},
      {"HTTP://Host.Test/", "HTTP", "", "", "Host.Test", "", "/", "", "", "", "/", 80},
      {"host.test/file", "", "", "", "host.test", "", "/", "file", "", "", "/file", 80},
      {"http://host:0/", "http", "", "", "host", "0", "/", "", "", "", "/", -1},
      {"http://host:65536/", "http", "", "", "host", "65536", "/", "", "", "", "/", -1},
      {"http://host:8o/", "http", "", "", "host", "8o", "/", "", "", "", "/", -1},
      {"ftp://host/", "ftp", "", "", "host", "", "/", "", "", "", "/", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    const TIdURI u(r.uri);
    EXPECT_EQ(u.Protocol, r.protocol);
    EXPECT_EQ(u.Username, r.user);
    EXPECT_EQ(u.Password, r.password);
    EXPECT_EQ(u.Host, r.host);
    EXPECT_EQ(u.Port, r.port);
    EXPECT_EQ(u.Path, r.path);
    EXPECT_EQ(u.Document, r.document);
    EXPECT_EQ(u.Params, r.params);
    EXPECT_EQ(u.Bookmark, r.bookmark);
    EXPECT_EQ(u.RequestTarget(), r.target);
    EXPECT_EQ(u.PortNumber(), r.portNumber);
  }
}

}  // namespace
