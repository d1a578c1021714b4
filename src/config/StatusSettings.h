// The driver-level status settings of a load (Drv StatusTopic,
// StatusSession, StatusInterval, SummaryInterval). Written by the loader on
// the initialisation thread before any session thread starts; read without
// a lock afterwards.
#pragma once

#include <string>

struct StatusSettings {
    std::string topic; // prefix; empty: no status topic
    std::string sessionName; // as configured; empty: the first session
    int intervalS = 60; // counters document period; 0 or less: none
    int summaryMinutes = 0; // summary line period; 0 or less: none

    int sessionIndex = -1; // the carrying session's table position; -1: no status topic

    bool publishes() const { return sessionIndex >= 0; }
    std::string stateTopic() const { return topic + "/state"; }
    std::string countersTopic() const { return topic + "/counters"; }
};

extern StatusSettings g_status;
