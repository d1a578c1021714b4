/*
 * Replaces the session plans around a load; a failed load leaves none.
 */
#include "ConfigurationLoad.h"

#include "config/DriverXmlLoader.h"
#include "payload/SessionPlans.h"

void loadConfiguration(const std::string& path)
{
    clearSessionPlans();
    if (loadDriverXML(path))
        buildSessionPlans();
}
