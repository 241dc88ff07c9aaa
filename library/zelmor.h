// The fifteen exports of Zelmor_Dll, as the host declares them.
//
// Every pointer is a host-owned cell or the first element of a host-owned
// array; the library never allocates, frees or resizes one. The extent that
// each routine reads or writes is documented beside its definition.
// Flags passed by value are int32; byte flag cells are uint8_t written 1 or 0.
#pragma once

#include <stdint.h>

#include "export.h"

// Ordinal 1, 4 argument bytes.
ZELMOR_EXPORT(int32_t) TestDll(int32_t Value);

// Ordinal 2, 84 argument bytes.
ZELMOR_EXPORT(int32_t) Signal_Build_Account(
    int32_t* FrameCount, int32_t ColumnCount, int32_t ZeroLine, double PixelsPerUnit,
    int32_t Channel, int32_t BlockLength, const int32_t* ChannelOn, int32_t* TracePoints,
    int32_t FrameWidth, double StartPercent, double EndPercent, int32_t RingMode,
    int32_t RingStart, const float* Samples, const float* DcOffset, const float* CalibOffset,
    const float* CalibScale, const int32_t* ChannelType);

// Ordinal 3, 100 argument bytes.
ZELMOR_EXPORT(int32_t) Account_Signal_Values(
    int32_t Channel, int32_t BlockLength, const float* Samples, int32_t FrameWidth,
    const int32_t* ChannelOn, const int32_t* ChannelType, const int32_t* ChannelRange,
    const float* CalibScale, const float* CalibOffset, int32_t RemoveDc, int32_t RingMode,
    int32_t RingStart, double StartPercent, double EndPercent, float* FirstValue,
    float* LastValue, float* MaxValue, float* PeakValue, float* MinValue, float* DcOffset,
    float* MeanValue, float* RmsValue, uint8_t* Overload);

// Ordinal 4, 92 argument bytes.
ZELMOR_EXPORT(int32_t) Vertuschka(
    const int32_t* ChannelOn, const int32_t* ImpellerFlagsA, const int32_t* ImpellerFlagsB,
    const int32_t* ChannelType, const float* ValueSlope, const float* ValueIntercept,
    double FrameRate, int32_t GivenMode, const float* GivenFrequency, int32_t ComputeLevels,
    int32_t CountThreshold, int32_t ArmLevel, int32_t* CrossingCount, float* PulseRate,
    float* ImpellerValue, int32_t BlockLength, const float* Samples, int32_t FrameWidth,
    double StartPercent, double EndPercent);

// Ordinal 5, 16 argument bytes.
ZELMOR_EXPORT(int32_t) FFT(double* RealPart, double* ImagPart, int32_t PointCount,
                           int32_t Direction);

// Ordinal 6, 52 argument bytes.
ZELMOR_EXPORT(int32_t) AccountSpectr(
    const double* RealPart, const double* ImagPart, double* AmplitudeSpectrum,
    int32_t PointCount, float AmplitudeDivisor, int32_t TypeCode, double* MaxAmplitude,
    float* PeakFrequency, int32_t* PeakPhase, int32_t SampleCount, double* DcLevel,
    double FrequencyStep);

// Ordinal 7, 64 argument bytes.
ZELMOR_EXPORT(int32_t) AccountProbe(
    int32_t HarmonicCount, int32_t Channel, int32_t LineCount, float* HarmonicAmplitudes,
    int32_t* HarmonicPhases, const float* ExpectedFrequencies, float* FoundFrequencies,
    const int32_t* ChannelType, int32_t Ignored, double FundamentalFrequency,
    double FrequencyStep, const double* AmplitudeSpectrum, const double* RealPart,
    const double* ImagPart);

// Ordinal 8, 76 argument bytes.
ZELMOR_EXPORT(int32_t) AccountDataBuildSpectr(
    int32_t ColumnCount, int32_t* ColumnRows, int32_t PlotHeight, int32_t PlotWidth,
    int32_t AxisDivisions, int32_t DecadeDivisions1, int32_t DecadeDivisions2,
    int32_t DecadeDivisions3, int32_t DecadeDivisions4, double FrequencyStep,
    int32_t LastLine, const double* AmplitudeSpectrum, double AmplitudePerPixel,
    double* DecadeStep1, double* DecadeStep2, double* DecadeStep3, double* DecadeStep4);

// Ordinal 9, 24 argument bytes.
ZELMOR_EXPORT(int32_t) DetectRange(int32_t LowerLimit, int32_t UpperLimit,
                                   int32_t LowerOverride, int32_t UpperOverride,
                                   int32_t Count, const int32_t* Values);

// Ordinal 10, no arguments.
ZELMOR_EXPORT(double) Fmin_Account(void);

// Ordinal 11, 8 argument bytes.
ZELMOR_EXPORT(int32_t) Detect_New_Signal(int32_t* Ch1Changed, int32_t* Ch2Changed);

// Ordinals 12 and 13, 8 argument bytes each.
ZELMOR_EXPORT(int32_t) BuildSignalModelCh1(int32_t PeriodLength, double* ModelSamples);
ZELMOR_EXPORT(int32_t) BuildSignalModelCh2(int32_t PeriodLength, double* ModelSamples);

// Ordinal 14, 100 argument bytes.
ZELMOR_EXPORT(double) PrepareBuffers(
    int32_t* Ch1Request, int32_t* Ch2Request, int32_t* ProducedCount, int32_t RampMode,
    int32_t* Ch1FadedOut, int32_t* Ch2FadedOut, int32_t* Ch1FadedIn, int32_t* Ch2FadedIn,
    int32_t* Ch1Restored, int32_t* Ch2Restored, int32_t* Ch1Length, int32_t* Ch2Length,
    int32_t AuxLength, int32_t* Ch1Position, int32_t* Ch2Position, int32_t* AuxPosition,
    double* Ch1Out, double* Ch2Out, int32_t* AuxOut, double* Ch1Period, double* Ch2Period,
    const double* AuxTable, double* Ch1Saved, double* Ch2Saved, int32_t Reserved);

// Ordinal 15, 100 argument bytes.
ZELMOR_EXPORT(int32_t) Otmetchick(
    int32_t WholeBlock, double* MarkRates, int32_t* MarkCount, int32_t DeadZone,
    int32_t* Marks, uint8_t* Polarity, int32_t* Threshold, int32_t MinSwing,
    int32_t StartFrame, int32_t EndFrame, int32_t BlockLength, const float* Samples,
    int32_t ComputeLevel, int32_t FrameWidth, const int32_t* ChannelOn, double* FirstRate,
    double* LastRate, int32_t* FirstPercent, int32_t* LastPercent, const int32_t* MarkerFlags,
    const int32_t* ChannelType, double FrameRate, double NominalRate);
