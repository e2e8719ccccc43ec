// PracticalSocket: a thin class layer over IPv4 BSD sockets.
//
// Every socket object owns its descriptor and closes it in its destructor;
// objects are neither copied nor shared between threads. Every failed system
// call throws SocketException whose message names the step and the call,
// followed by ": " and the system's error text (thread-safe strerror_r).
// send completes the whole buffer (retrying short sends and EINTR); recv makes
// one receive, retried only on EINTR.
#pragma once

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
  std::string getForeignAddress();
  unsigned short getForeignPort();
  // Waits up to timeoutMs for bytes or the end of the stream; true when a
  // recv would not block.
  bool waitForData(int timeoutMs);

 protected:
  CommunicatingSocket(int type, int protocol);
  explicit CommunicatingSocket(int descriptor);
};

class TCPSocket : public CommunicatingSocket {
 public:
  TCPSocket();
  TCPSocket(const std::string& foreignAddress, unsigned short foreignPort);
  explicit TCPSocket(int descriptor);  // takes over an accepted descriptor
};

class TCPServerSocket : public Socket {
 public:
  TCPServerSocket(unsigned short localPort, int queueLength = 5);
  TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLength = 5);
  // Waits for the next connection; the caller owns (and deletes) the result.
  TCPSocket* accept();

 private:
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
