// PracticalSocket: a thin class layer over IPv4 BSD sockets.
//
// Every socket object owns its descriptor and closes it in its destructor;
// objects are neither copied nor shared between threads. Every failed system
// call throws SocketException whose message names the step and the call,
// followed by ": " and the system's error text (thread-safe strerror_r).
// send completes the whole buffer (retrying short sends and EINTR); recv makes
// one receive, retried only on EINTR. The listening socket reuses its address,
// so that a restarted server binds at once while old connections of the last
// run linger in TIME_WAIT; a port that another socket listens on is still
// refused.
#pragma once

#include <netinet/in.h>

#include <exception>
#include <string>

class SocketException : public std::exception {
 public:
  // withSystemText appends ": " and the text of the current errno.
  SocketException(const std::string& message, bool withSystemText = false);
  ~SocketException() noexcept override;
  const char* what() const noexcept override;
  // The errno of the failed call (0 when the failure had none), so callers
  // can tell a passing failure from a broken socket.
  int errorCode() const noexcept { return errorCode_; }

 private:
  std::string message_;
  int errorCode_ = 0;
};

class Socket {
 public:
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::string getLocalAddress();
  unsigned short getLocalPort();
  void setLocalPort(unsigned short localPort);
  void setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort);
  static void cleanUp();
  static unsigned short resolveService(const std::string& service, const std::string& protocol = "tcp");

  // The owned descriptor, for poll(); ownership stays with this object.
  int getDescriptor() const { return sockDesc; }

 protected:
  Socket(int type, int protocol);
  explicit Socket(int descriptor);

  int sockDesc;
};

class CommunicatingSocket : public Socket {
 public:
  void connect(const std::string& foreignAddress, unsigned short foreignPort);
  // Sends all length bytes; a short send is completed.
  void send(const void* buffer, int length);
  // One receive: bytes received, 0 when the peer has closed the connection.
  int recv(void* buffer, int length);
  // The peer: as accept learned it for an accepted socket (a TCP peer never
  // changes), else asked of the system each time.
  std::string getForeignAddress();
  unsigned short getForeignPort();
  // Waits up to timeoutMs for bytes or the end of the stream; true when a
  // recv would not block.
  bool waitForData(int timeoutMs);
  // Waits up to timeoutMs, ignoring any bytes that arrive, until the peer
  // closes or resets the connection or it is shut down here; true when it
  // ended that way, false when the time ran out.
  bool waitForHangUp(int timeoutMs);
  // Ends the connection in both directions at once: a receive blocked in
  // another thread returns 0. The descriptor stays open until the object
  // goes, so calling this from another thread while the owner still holds the
  // object is safe. Failures are ignored: a connection already gone is
  // already shut.
  void shutdown();

 protected:
  CommunicatingSocket(int type, int protocol);
  explicit CommunicatingSocket(int descriptor);
  CommunicatingSocket(int descriptor, const sockaddr_in& peer);

 private:
  bool peerKnown_ = false;
  sockaddr_in peer_{};
};

class TCPSocket : public CommunicatingSocket {
 public:
  TCPSocket();
  TCPSocket(const std::string& foreignAddress, unsigned short foreignPort);
  explicit TCPSocket(int descriptor);  // takes over an accepted descriptor
  TCPSocket(int descriptor, const sockaddr_in& peer);  // the same, with the peer accept gave
  // Turns on keepalive probes: the first after idleSeconds without traffic,
  // then one every intervalSeconds; count unanswered probes fail the
  // connection, so a receive on it ends with an error.
  void setKeepAlive(int idleSeconds, int intervalSeconds, int count);
};

class TCPServerSocket : public Socket {
 public:
  TCPServerSocket(unsigned short localPort, int queueLength = 5);
  TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLength = 5);
  // Waits for the next connection; the caller owns (and deletes) the result.
  TCPSocket* accept();
  // Keepalive probes (see TCPSocket::setKeepAlive) on every connection
  // accepted from now on: Linux gives an accepted socket the listening
  // socket's keepalive settings, which saves each connection four calls.
  void setAcceptedKeepAlive(int idleSeconds, int intervalSeconds, int count);
  // Small sends of every connection accepted from now on leave at once
  // (TCP_NODELAY, inherited as keepalive is): without it, a line sent while
  // an earlier one is not yet acknowledged waits for the peer's delayed
  // acknowledgement, up to 40 ms.
  void setAcceptedNoDelay();

 private:
  void setReuseAddress();
  void setListen(int queueLength);
};

class UDPSocket : public CommunicatingSocket {
 public:
  UDPSocket();
  explicit UDPSocket(unsigned short localPort);
  UDPSocket(const std::string& localAddress, unsigned short localPort);
  void disconnect();
  void sendTo(const void* buffer, int length, const std::string& foreignAddress, unsigned short foreignPort);
  int recvFrom(void* buffer, int length, std::string& sourceAddress, unsigned short& sourcePort);
  void setMulticastTTL(unsigned char multicastTTL);
  void joinGroup(const std::string& multicastGroup);
  void leaveGroup(const std::string& multicastGroup);

 private:
  void setBroadcast();
};
