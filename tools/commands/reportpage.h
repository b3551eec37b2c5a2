// SPDX-License-Identifier: MIT
// The page of `oxeltool report`: style and script, all inline, so that the
// one file opens anywhere without a network. The data come between the two
// halves as script blocks that call R.add(kind, [records...]) while the
// trace streams; the end calls R.done(summary), which draws the page.
#pragma once

namespace oxeltool {

inline constexpr const char* kReportHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>oxeltool report</title>
<style>
body{font:13px/1.4 system-ui,sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:20px 0 6px}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}
th{background:#eee}.nrc{font-family:system-ui,sans-serif;word-break:normal;color:#555}.mono{font-family:monospace;white-space:pre-wrap;word-break:break-all}
tr.neg td{background:#fde8e8}tr.una td{background:#fff4d6}.bad{color:#b00;font-weight:bold}
#summary td:first-child{font-weight:bold}svg{background:#fafafa;border:1px solid #ddd}
.lane{font:11px monospace}.legend span{display:inline-block;margin-right:12px}
.sw{display:inline-block;width:12px;height:10px;margin-right:4px;vertical-align:middle}
</style></head><body>
<h1>oxeltool report</h1>
<div id="source"></div>
<h2>Summary</h2><table id="summary"></table>
<h2>Timeline per ECU</h2>
<div class="legend"><span><i class="sw" style="background:#3b6fd8"></i>request</span><span><i class="sw" style="background:#bbb"></i>waiting for the answer</span><span><i class="sw" style="background:#f0a020"></i>response pending</span><span><i class="sw" style="background:#2a9d4b"></i>positive answer</span><span><i class="sw" style="background:#d33"></i>negative answer / no answer</span><span><i class="sw" style="background:#eee;border:1px dashed #999"></i>bus idle</span></div>
<div id="timeline"></div>
<h2>Throughput of the transfers</h2><div id="transfers"></div>
<h2>Timing violations</h2><div id="violations"></div>
<h2>Broken messages</h2><div id="broken"></div>
<h2>Exchanges</h2><div id="exchanges"></div>
<script>
var R={x:[],t:[],v:[],b:[],add:function(k,a){var d=this[k];for(var i=0;i<a.length;i++)d.push(a[i]);}};
</script>
)HTML";

inline constexpr const char* kReportTail = R"HTML(<script>
(function(){
function esc(s){return String(s).replace(/[&<>"]/g,function(c){return{'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c];});}
function ms(v){return v.toFixed(3)+' ms';}
function rate(v){return v>=1e6?(v/1e6).toFixed(2)+' MB/s':v>=1e3?(v/1e3).toFixed(1)+' kB/s':v.toFixed(0)+' B/s';}
function color(a){return a.kind==='positive'?'#2a9d4b':a.kind==='pending'?'#f0a020':'#d33';}
function summary(s){
  var rows=[['trace',s.trace],['frames',s.frames],['exchanges',s.exchanges],['requests',s.requests],['answers',s.answers],
    ['unanswered requests',s.unanswered],['broken messages',s.broken],['timing violations',s.violations],
    ['error frames',s.errorFrames],['frames on other identifiers (left out)',s.otherFrames],['lines not read',s.unread],
    ['duration',s.duration.toFixed(3)+' s'],['P2 / P2*',s.timing],['time to answer',s.timeToAnswer.replace(/^time to answer: /,'')]];
  document.getElementById('summary').innerHTML=rows.map(function(r){
    var bad=(r[0]==='broken messages'||r[0]==='timing violations'||r[0]==='unanswered requests')&&r[1]>0;
    return '<tr><td>'+esc(r[0])+'</td><td'+(bad?' class="bad"':'')+'>'+esc(r[1])+'</td></tr>';}).join('');
}
function timeline(s){
  var W=Math.max(600,Math.min(1400,(window.innerWidth||1200)-40)),L=120,lanes={},names=[],t0=0,t1=Math.max(s.duration,1e-6);
  R.x.forEach(function(e){var ids=e.functional?e.answers.map(function(a){return a.link;}):[e.link];
    if(!ids.length)ids=[e.link];ids.forEach(function(k){if(!(k in lanes)){lanes[k]=names.length;names.push(k);}});});
  var H=28,h=names.length*H+30,X=function(t){return L+(t-t0)/(t1-t0)*(W-L-10);};
  var o=['<svg id="timeline-svg" width="'+W+'" height="'+h+'" data-exchanges="'+R.x.length+'">'];
  (s.idle||[]).forEach(function(g){o.push('<rect class="idle" x="'+X(g[0])+'" y="0" width="'+Math.max(1,X(g[1])-X(g[0]))+'" height="'+(h-20)+'" fill="#eee" stroke="#999" stroke-dasharray="3,3"><title>bus idle '+ms((g[1]-g[0])*1000)+'</title></rect>');});
  names.forEach(function(n,i){o.push('<text class="lane" x="4" y="'+(i*H+18)+'">'+esc(n)+'</text><line x1="'+L+'" x2="'+W+'" y1="'+(i*H+H-2)+'" y2="'+(i*H+H-2)+'" stroke="#ddd"/>');});
  R.x.forEach(function(e){
    var own=e.functional?e.answers.map(function(a){return a.link;}):[e.link];if(!own.length)own=[e.link];
    own.forEach(function(k){var y=lanes[k]*H+4,mine=e.answers.filter(function(a){return !e.functional||a.link===k;});
      var title=esc('#'+e.n+' '+e.request.hex+' '+(e.service||'')+' - '+e.outcome);
      var last=mine.length?mine[mine.length-1].end:e.request.end,fin=mine.length&&mine[mine.length-1].kind!=='pending';
      o.push('<g class="exchange"><title>'+title+'</title>');
      o.push('<rect class="ex-wait" x="'+X(e.request.end)+'" y="'+(y+6)+'" width="'+Math.max(1,X(fin?mine[mine.length-1].t:last)-X(e.request.end))+'" height="8" fill="'+(fin||e.suppressed?'#bbb':'#d33')+'"/>');
      o.push('<rect class="ex-request" x="'+X(e.request.t)+'" y="'+y+'" width="'+Math.max(2,X(e.request.end)-X(e.request.t))+'" height="20" fill="#3b6fd8"/>');
      mine.forEach(function(a){o.push('<rect class="ex-answer" x="'+X(a.t)+'" y="'+y+'" width="'+Math.max(2,X(a.end)-X(a.t))+'" height="20" fill="'+color(a)+'"/>');});
      o.push('</g>');});
  });
  for(var k=0;k<=10;k++){var t=t0+(t1-t0)*k/10;o.push('<text x="'+X(t)+'" y="'+(h-6)+'" font-size="10" text-anchor="'+(k===10?'end':'middle')+'">'+t.toFixed(3)+' s</text>');}
  o.push('</svg>');document.getElementById('timeline').innerHTML=o.join('');
}
function plot(tr,i){
  var W=900,H=260,L=70,B=30,pts=tr.points;if(!pts.length)return '';
  var tmax=Math.max(pts[pts.length-1][0]-tr.t,1e-6),ymax=Math.max.apply(null,pts.map(function(p){return p[1];}).concat([tr.limit||0]))*1.1||1;
  var X=function(t){return L+(t-tr.t)/tmax*(W-L-10);},Y=function(v){return H-B-v/ymax*(H-B-10);};
  var o=['<h3>'+esc(tr.link+' '+tr.kind+': '+tr.bytes+' bytes in '+ms(tr.ms)+' = '+rate(tr.rate))+(tr.limit?esc(', bus limit '+rate(tr.limit)+' ('+(tr.rate/tr.limit*100).toFixed(1)+' %)'):'')+'</h3>',
    '<svg class="plot" id="plot-'+i+'" width="'+W+'" height="'+H+'" data-points="'+pts.length+'">'];
  for(var k=0;k<=4;k++){var v=ymax*k/4;o.push('<line x1="'+L+'" x2="'+W+'" y1="'+Y(v)+'" y2="'+Y(v)+'" stroke="#e4e4e4"/><text x="'+(L-4)+'" y="'+(Y(v)+4)+'" font-size="10" text-anchor="end">'+rate(v)+'</text>');}
  for(k=0;k<=5;k++){var t=tr.t+tmax*k/5;o.push('<text x="'+X(t)+'" y="'+(H-12)+'" font-size="10" text-anchor="'+(k===5?'end':'middle')+'">'+((t-tr.t)*1000).toFixed(0)+' ms</text>');}
  if(tr.limit)o.push('<line class="limit" x1="'+L+'" x2="'+W+'" y1="'+Y(tr.limit)+'" y2="'+Y(tr.limit)+'" stroke="#d33" stroke-dasharray="6,4"><title>bus limit '+rate(tr.limit)+'</title></line>');
  o.push('<polyline class="throughput" fill="none" stroke="#3b6fd8" stroke-width="1.5" points="'+pts.map(function(p){return X(p[0]).toFixed(1)+','+Y(p[1]).toFixed(1);}).join(' ')+'"/>');
  o.push('</svg>');return o.join('');
}
function table(id,head,rows,cls){
  document.getElementById(id).innerHTML=rows.length?'<table'+(cls?' id="'+cls+'"':'')+'><tr>'+head.map(function(h){return '<th>'+esc(h)+'</th>';}).join('')+'</tr>'+rows.join('')+'</table>':'<p>none</p>';
}
R.done=function(s){
  document.getElementById('source').textContent=s.trace+(s.bitrate?' at '+s.bitrate+' bit/s'+(s.dbitrate?', data phase '+s.dbitrate+' bit/s':''):'');
  summary(s);timeline(s);
  document.getElementById('transfers').innerHTML=R.t.length?R.t.map(plot).join(''):'<p>none</p>';
  table('violations',['time','exchange','link','request','rule','limit','measured','what'],R.v.map(function(v){
    return '<tr class="violation"><td>'+v.t.toFixed(6)+'</td><td>'+(v.exchange?'#'+v.exchange:'')+'</td><td>'+esc(v.link)+'</td><td class="mono">'+esc(v.request)+'</td><td>'+esc(v.rule)+'</td><td>'+(v.unit?esc(v.limit+' '+v.unit):'')+'</td><td class="bad">'+(v.unit?esc(v.measured.toFixed(3)+' '+v.unit):'')+'</td><td>'+esc(v.what)+'</td></tr>';}));
  table('broken',['line','time','identifier','reason'],R.b.map(function(b){
    return '<tr class="broken"><td>'+b.line+'</td><td>'+b.t.toFixed(6)+'</td><td>'+esc(b.id)+'</td><td>'+esc(b.reason)+'</td></tr>';}));
  table('exchanges',['#','time','link','service','request','answers','outcome','time to answer','decoded'],R.x.map(function(e){
    var cls=e.outcome==='negative'?'exchange neg':e.outcome==='unanswered'?'exchange una':'exchange';
    return '<tr class="'+cls+'" id="x-'+e.n+'"><td>'+e.n+'</td><td>'+e.request.t.toFixed(6)+'</td><td>'+esc(e.link)+'</td><td>'+esc(e.service)+'</td><td class="mono">'+esc(e.request.hex)+'</td><td class="mono">'+
      e.answers.map(function(a){return esc((e.functional?a.link+': ':'')+a.hex)+(a.nrc?' <span class="nrc">'+esc(a.nrc)+'</span>':'')+
        (e.functional?' <span class="nrc">'+(a.ms!==null?esc(ms(a.ms)):'')+(a.detail?' '+esc(a.detail):'')+'</span>':'');}).join('<br>')+'</td><td>'+esc(e.outcome)+'</td><td>'+(e.ms!==null?ms(e.ms):'')+'</td><td>'+esc(e.detail)+'</td></tr>';}),'exchange-table');
  document.body.setAttribute('data-rendered','yes');
};
})();
</script>
)HTML";

} // namespace oxeltool
