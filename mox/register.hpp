#pragma once

// The center link's records of the registration: what this process sends (MsgRegisterServer),
// the head of the center's reply and the server settings that follow it, and what the link
// keeps of them. Plain data.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mox/uuid.hpp"
#include "moxsdk/protocol/protocol.hpp"

namespace mox {

inline constexpr std::uint16_t MsgIDRegisterServer = 0x7000;
inline constexpr std::uint16_t MsgIDRegisterServerReply = 0x7001;
inline constexpr std::uint16_t MsgIDCommonGetServerInfo = 0x7002;
inline constexpr std::uint16_t MsgIDCommonGetServerInfoReply = 0x7003;
inline constexpr std::uint16_t MsgIDCommonCheckChildServer = 0x7004;
inline constexpr std::uint16_t MsgIDCommonCheckChildServerReply = 0x7005;
inline constexpr std::uint16_t MsgIDCommonServerJoinPlatform = 0x7006;
inline constexpr std::uint16_t MsgIDCommonServerLeavePlatform = 0x7007;
inline constexpr std::uint16_t MsgIDCommonServerHandshake = 0x7008;
inline constexpr std::uint16_t MsgIDCommonServerHandshakeNotify = 0x7009;
inline constexpr std::uint16_t MsgIDCommonServerSetting = 0x700A;
inline constexpr std::uint16_t MsgIDCommonServerManaged = 0x700B;
inline constexpr std::uint16_t MsgIDCommonServerUnManaged = 0x700C;
inline constexpr std::uint16_t MsgIDCommonServerReconnectLogServer = 0x700D;
inline constexpr std::uint16_t MsgIDCommonServerGetDataList = 0x700E;
inline constexpr std::uint16_t MsgIDCommonServerGetDataListReply = 0x700F;
inline constexpr std::uint16_t MsgIDCommonHTTPRequest = 0x7010;
inline constexpr std::uint16_t MsgIDCommonHTTPRespone = 0x7011;
inline constexpr std::uint16_t MsgIDHallGatewayRegister = 22200;
inline constexpr std::uint16_t MsgIDHallGatewayRegisterReply = 22201;
inline constexpr std::uint16_t MsgIDHallToWebCall = 22202;
inline constexpr std::uint16_t MsgIDWebToHallCall = 22203;
inline constexpr std::uint16_t MsgIDHallGatewayClose = 22204;

inline constexpr std::uint8_t RegisterServerOK = 0;
inline constexpr std::uint8_t RegisterServerErrorServerName = 1;
inline constexpr std::uint8_t RegisterServerErrorDisable = 2;
inline constexpr std::uint8_t RegisterServerErrorMac = 3;
inline constexpr std::uint8_t RegisterServerErrorType = 4;
inline constexpr std::uint8_t RegisterServerErrorPassword = 5;
inline constexpr std::uint8_t RegisterServerErrorIP = 6;
inline constexpr std::uint8_t RegisterServerErrorExist = 7;
inline constexpr std::uint8_t RegisterServerErrorRefuse = 8;
inline constexpr std::uint8_t RegisterServerErrorUnlogin = 9;
inline constexpr std::uint8_t RegisterServerErrorVersion = 10;
inline constexpr std::uint8_t RegisterServerErrorUnkown = 11;

struct MsgRegisterServer {
  std::array<std::uint8_t, 16> GUID{};
  std::array<std::uint16_t, 40> ServerName{};
  std::array<std::uint16_t, 20> Password{};
  std::uint32_t ServerType = 0;
  std::uint32_t IP = 0;
  std::uint32_t Version = 0;
  std::array<std::uint8_t, 6> MacAddress{};
  std::uint8_t NeedServerInfo = 0;
  MOXSDK_RECORD_FIELDS(GUID, ServerName, Password, ServerType, IP, Version, MacAddress,
                       NeedServerInfo)
};

struct MsgRegisterServerReply {
  std::array<std::uint8_t, 16> GUID{};
  std::uint8_t Result = 0;
  MOXSDK_RECORD_FIELDS(GUID, Result)
};

using U16String = std::vector<std::uint16_t>;

struct ServerInfo {
  U16String ServerName, ServerCommand, ServerIP, CenterServerIP, DBServerIP, ParentServerIP,
      LogServerIP, CenterServerPass, DBServerPass, ParentServerPass;
  std::uint32_t IsChild = 0, ServerID = 0, ServerType = 0, LogFilter = 0, KeepPingTimeOut = 0,
                ThreadCount = 0;
  std::uint16_t MaxClient = 0, ServerPort = 0, CenterServerPort = 0, DBServerPort = 0,
                ParentServerPort = 0, LogServerPort = 0;
  std::array<std::uint8_t, 6> MacAddress{};
};

struct TagClientVersionInfo {
  std::uint64_t Version = 0;
  std::uint64_t SupportVersion = 0;
  std::uint16_t ClientType = 0;
};

// What the center told about this server.
struct HostServerInfo {
  UUID GUID;
  ServerInfo server;
  std::map<std::uint16_t, TagClientVersionInfo> clientVersions;
};
HostServerInfo NewHostServerInfo();

// Reads the server settings that follow the reply head, in their wire order; a field that runs
// past the end reads as 0 (a string stops there).
ServerInfo ReadServerSettings(std::span<const std::uint8_t> settings);
// The settings in wire form (the substitute center answers with them).
std::vector<std::uint8_t> WriteServerSettings(const ServerInfo& s);

// Text as UTF-16 code units (each invalid UTF-8 byte becomes U+FFFD).
U16String ToUTF16(std::string_view s);
std::string FromUTF16(const U16String& u);

}  // namespace mox
