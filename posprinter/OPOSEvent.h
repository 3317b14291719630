// OPOSEvent.h — events queued by a service object for delivery to its control object.
//
// Device code never calls the application: it queues one of these in the service object's
// event list; the event thread hands them, one at a time and in order, to the event window,
// which fires them on the thread that opened the service.
#pragma once

#include <cstdint>

class COPOSEvent {
 public:
  enum Type : int { kDirectIO = 2, kError = 3, kOutputComplete = 4, kStatusUpdate = 5 };
  virtual ~COPOSEvent() = default;
  virtual int GetType() const = 0;
};

class CErrorEvent : public COPOSEvent {
 public:
  CErrorEvent(int32_t rc, int32_t rcEx, int32_t locus, int32_t response)
      : m_resultCode(rc), m_resultCodeExtended(rcEx), m_errorLocus(locus), m_errorResponse(response) {}
  int GetType() const override { return kError; }
  int32_t m_resultCode, m_resultCodeExtended, m_errorLocus, m_errorResponse;
};

class COutputCompleteEvent : public COPOSEvent {
 public:
  explicit COutputCompleteEvent(int32_t outputId) : m_outputId(outputId) {}
  int GetType() const override { return kOutputComplete; }
  int32_t m_outputId;
};

class CStatusUpdateEvent : public COPOSEvent {
 public:
  explicit CStatusUpdateEvent(int32_t status) : m_status(status) {}
  int GetType() const override { return kStatusUpdate; }
  int32_t m_status;
};
