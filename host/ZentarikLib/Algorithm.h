#pragma once

#include <ZentarikCore/Configurable.h>
#include <ZentarikLib/DataList.h>
#include <ZentarikLib/FactoryInfo.h>

namespace Zentarik
{

/// Something the host runs on data: created by a factory for a data list, configured, computed, and asked
/// for its output. Used on the host's main thread.
class Algorithm : public Configurable
{
public:
    /// Values of `status`.
    enum Status : int
    {
        NotComputed = -1, ///< `compute` has not run yet
        Success = 0,
        Failure = 1,
    };

    Algorithm();
    ~Algorithm() override;
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;

    /// Records what the algorithm was created as (set by its factory's creator).
    void setFactoryInfo(const FactoryInfo& info) { m_factoryInfo = info; }
    const FactoryInfo& factoryInfo() const { return m_factoryInfo; }

    /// Runs the algorithm; sets the status.
    virtual void compute() = 0;
    /// Hands the results to the caller, who owns them from then on; a second call gives what was produced
    /// since. The base produces nothing.
    virtual DataList takeOutput();
    /// Progress of the running computation, a fraction from 0 to 1 (clamped).
    virtual void setProgress(double fraction);
    double progress() const { return m_progress; }
    /// Outcome of the last `compute`: a `Status` value.
    virtual int status() const { return m_status; }
    /// Whether the algorithm may live on once its input data is deleted; the base says no.
    virtual bool survivesDataDeletion() const;
    /// Marks the algorithm failed (status `Failure`).
    virtual void fail();

protected:
    void setStatus(int status) { m_status = status; }

private:
    FactoryInfo m_factoryInfo;
    int m_status = NotComputed;
    double m_progress = 0.0;
};

} // namespace Zentarik
