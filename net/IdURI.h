#pragma once
// The parts of a URL: protocol://user:password@host:port/path/document?params#bookmark
#include <string>

class TIdURI {
 public:
  TIdURI() = default;
  explicit TIdURI(const std::string& uri) { SetURI(uri); }

  void SetURI(const std::string& uri);
  const std::string& URI() const { return uri_; }

  std::string Protocol;  // before "://" ("" when the URL has none)
  std::string Username, Password;
  std::string Host;
  std::string Port;      // as written; "" when absent
  std::string Path;      // from the "/" after the host up to and including the last "/"; "/" at least
  std::string Document;  // after the path, up to the "?"
  std::string Params;    // from the "?" on
  std::string Bookmark;  // after the "#"

  // What a request names: path + document + params.
  std::string RequestTarget() const { return Path + Document + Params; }
  // The port as a number: the written one, else 80 for http (or no protocol) and 443 for
  // https; -1 when the written port is not a number from 1 to 65535 or the protocol has no
  // default port.
  int PortNumber() const;

 private:
  std::string uri_;
};
