#pragma once

// Panels are widgets: they need an application object, one per process. Creates it on first use.
void ensureApplication();
