/*
 * Plays the receiving side of an OpenIGTLink connection and turns the library's messages into
 * plain Message values that tests can compare. A receive reads one header, picks the body class
 * from its type, then reads and unpacks the body from the same socket. The requests go the other
 * way, each packed before it is sent. connect() creates the socket that the sending and receiving
 * methods use, so it has to come first.
 */
#include "IgtlClient.h"

#include <igtlMessageHeader.h>
#include <igtlPointMessage.h>
#include <igtlStatusMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

namespace igtl
{
// The library has no class for this query.
igtlCreateDefaultQueryMessageClass(GetTrackingDataMessage, "GET_TDATA")
} // namespace igtl

namespace igtltest
{

namespace
{

Matrix copied(igtl::Matrix4x4& m)
{
    Matrix out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m[r][c];
    return out;
}

// Receives the body into `message` and unpacks it with its CRC checked.
bool receiveBody(igtl::ClientSocket& socket, igtl::MessageHeader::Pointer& header, igtl::MessageBase& message)
{
    // The order matters: the header supplies the body size, AllocatePack() makes a buffer of that
    // size, and only then can the body be received into it.
    message.SetMessageHeader(header);
    message.AllocatePack();
    // A message with an empty body has nothing to wait for, so the socket is read only for a
    // positive size. A short read means a time-out or a closed connection and counts as a failed
    // body.
    const int size = message.GetPackBodySize();
    if (size > 0 && socket.Receive(message.GetPackBodyPointer(), size) != size)
        return false;
    // The argument 1 asks for the CRC check; the UNPACK_BODY bit is set only when the body passed
    // it and was unpacked.
    return (message.Unpack(1) & igtl::MessageHeader::UNPACK_BODY) != 0;
}

} // namespace

bool Client::connect(int port)
{
    // A new socket for each call, so a client can connect again after close().
    m_socket = igtl::ClientSocket::New();
    return m_socket->ConnectToServer("127.0.0.1", port) == 0;
}

void Client::close()
{
    // The pointer is null until the first connect(), so closing an unconnected client does
    // nothing.
    if (m_socket)
        m_socket->CloseSocket();
}

std::optional<Message> Client::receive(std::chrono::milliseconds timeout)
{
    igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
    header->InitPack();
    // The time-out is set on the socket and so also governs the body read that follows; it limits
    // each wait, not the whole message.
    m_socket->SetReceiveTimeout(static_cast<int>(timeout.count()));
    if (m_socket->Receive(header->GetPackPointer(), header->GetPackSize()) != header->GetPackSize())
        return std::nullopt;
    header->Unpack();
    Message m;
    m.type = header->GetDeviceType();
    m.device = header->GetDeviceName();
    igtl::TimeStamp::Pointer time = igtl::TimeStamp::New();
    header->GetTimeStamp(time);
    time->GetTimeStamp(&m.seconds, &m.nanoseconds);

    if (m.type == "TRANSFORM")
    {
        igtl::TransformMessage::Pointer body = igtl::TransformMessage::New();
        // A body that fails does not drop the message: the caller still gets it, with crcOk false,
        // and must check that before relying on the fields below.
        m.crcOk = receiveBody(*m_socket, header, *body);
        igtl::Matrix4x4 matrix;
        body->GetMatrix(matrix);
        m.matrix = copied(matrix);
    }
    else if (m.type == "STATUS")
    {
        igtl::StatusMessage::Pointer body = igtl::StatusMessage::New();
        m.crcOk = receiveBody(*m_socket, header, *body);
        m.statusCode = body->GetCode();
        m.errorName = body->GetErrorName();
        m.statusText = body->GetStatusString();
    }
    else if (m.type == "TDATA")
    {
        igtl::TrackingDataMessage::Pointer body = igtl::TrackingDataMessage::New();
        m.crcOk = receiveBody(*m_socket, header, *body);
        for (int i = 0; i < body->GetNumberOfTrackingDataElements(); ++i)
        {
            igtl::TrackingDataElement::Pointer element;
            body->GetTrackingDataElement(i, element);
            igtl::Matrix4x4 matrix;
            element->GetMatrix(matrix);
            m.tools.emplace_back(element->GetName(), copied(matrix));
        }
    }
    else if (m.type == "POINT")
    {
        igtl::PointMessage::Pointer body = igtl::PointMessage::New();
        m.crcOk = receiveBody(*m_socket, header, *body);
        for (int i = 0; i < body->GetNumberOfPointElement(); ++i)
        {
            igtl::PointElement::Pointer point;
            body->GetPointElement(i, point);
            std::array<float, 3> p{};
            point->GetPosition(p.data());
            m.points.push_back(p);
        }
    }
    else if (m.type == "RTS_TDATA")
    {
        igtl::RTSTrackingDataMessage::Pointer body = igtl::RTSTrackingDataMessage::New();
        m.crcOk = receiveBody(*m_socket, header, *body);
        m.replyStatus = body->GetStatus();
    }
    else
    {
        // The body of an unhandled type is still taken off the stream, or the next receive() would
        // read its bytes as a header. crcOk stays false here since nothing was checked.
        m_socket->Skip(header->GetBodySizeToRead());
    }
    return m;
}

std::optional<Message> Client::receiveType(const std::string& type, std::chrono::milliseconds timeout)
{
    // The deadline is tested only between messages, and each receive() gets the full time-out
    // again. With 10 s, a message of another type at 9 s is followed by a wait that can last until
    // about 19 s.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
    {
        std::optional<Message> m = receive(timeout);
        // An empty result ends the search too: after a time-out or a closed connection there is no
        // retry.
        if (!m || m->type == type)
            return m;
    }
    return std::nullopt;
}

bool Client::sendQuery(const std::string& type, const std::string& device)
{
    // Only the three types below are built here; another type returns false with nothing sent.
    // Starting and stopping tracking data have their own methods.
    igtl::MessageBase::Pointer message;
    if (type == "GET_TRANS")
        message = igtl::GetTransformMessage::New();
    else if (type == "GET_TDATA")
        message = igtl::GetTrackingDataMessage::New();
    else if (type == "GET_STATUS")
        message = igtl::GetStatusMessage::New();
    else
        return false;
    // The name has to be set before Pack(), which writes the header and body into the buffer that
    // is sent.
    message->SetDeviceName(device.c_str());
    message->Pack();
    return m_socket->Send(message->GetPackPointer(), message->GetPackSize()) != 0;
}

bool Client::startTrackingData(int resolutionMs)
{
    igtl::StartTrackingDataMessage::Pointer message = igtl::StartTrackingDataMessage::New();
    message->SetDeviceName("Tracker");
    message->SetResolution(resolutionMs);
    message->SetCoordinateName("Tracker");
    message->Pack();
    return m_socket->Send(message->GetPackPointer(), message->GetPackSize()) != 0;
}

bool Client::stopTrackingData()
{
    igtl::StopTrackingDataMessage::Pointer message = igtl::StopTrackingDataMessage::New();
    message->SetDeviceName("Tracker");
    message->Pack();
    return m_socket->Send(message->GetPackPointer(), message->GetPackSize()) != 0;
}

bool Client::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    return m_socket->Send(bytes.data(), static_cast<int>(bytes.size())) != 0;
}

std::array<double, 4> quaternionOf(const Matrix& m)
{
    igtl::Matrix4x4 matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            matrix[r][c] = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    float q[4]; // the library's order: x, y, z, w
    igtl::MatrixToQuaternion(matrix, q);
    // q and -q describe the same rotation, so all four parts change sign when w is negative, which
    // gives tests one form to compare. For example x 0, y 0, z 0.6, w -0.8 comes back with qw 0.8
    // and qz -0.6.
    const double sign = q[3] < 0.0F ? -1.0 : 1.0;
    return {sign * q[3], sign * q[0], sign * q[1], sign * q[2]};
}

} // namespace igtltest
